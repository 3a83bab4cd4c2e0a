// Feeds arbitrary bytes, as the update feed could send them, to the manifest reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "update/update_manifest.h"
#include "update/version_compare.h"

// Traps when an unavailable result gives no detail, when another status gives no latest version,
// or when a returned text is longer than the input. No exception is caught, so a throw also ends
// the run.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const ovl::update::UpdateCheckResult result = ovl::update::parseUpdateManifest(text, "2.1.1");
    if (result.status == ovl::update::kUpdateUnavailable && result.detail.empty()) __builtin_trap();
    if (result.status != ovl::update::kUpdateUnavailable && result.latestVersion.empty()) __builtin_trap();
    if (result.latestVersion.size() > size || result.summary.size() > size) __builtin_trap();
    // Swapping the arguments must exactly negate the result, so equal texts must compare as 0.
    const int order = ovl::update::compareVersions(text, "2.1.1");
    if (order != -ovl::update::compareVersions("2.1.1", text)) __builtin_trap();
    return 0;
}
