// Feeds arbitrary bytes to both readers of "MANIFEST.sha256" and to the safety test of the
// paths they return.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "archive/checksum_list_text.h"
#include "base/tool_error.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string reason;
    for (const auto& line : ovl::archive::parseStrictChecksumList(text, reason)) {
        if (line.digest.size() != ovl::archive::kSha256HexLength) __builtin_trap();
        (void)ovl::archive::isSafeListedPath(line.path);
    }
    try {
        for (const auto& line : ovl::archive::parseTolerantChecksumList(text))
            (void)ovl::archive::isSafeListedPath(line.path);
    } catch (const ovl::ToolError&) {
    }
    return 0;
}
