// Any bytes as "manifest.toml" for the [signature] patch: the scanner and the patch return text
// or throw ToolError. Text they return is a fixed point of the same patch, and patching it with
// another fingerprint of the same length changes only that fingerprint's digits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "archive/manifest_signature_table.h"
#include "archive/toml_line_scanner.h"
#include "base/tool_error.h"

namespace {

const std::string kFirst = "0123456789abcdef0123456789abcdef01234567";
const std::string kSecond = "fedcba9876543210fedcba9876543210fedcba98";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        ovl::archive::parseTomlKey(text);
    } catch (const ovl::ToolError&) {
    }
    std::string patched;
    try {
        patched = ovl::archive::patchManifestSignatureTable(text, kFirst);
    } catch (const ovl::ToolError&) {
        return 0;
    }
    ovl::archive::scanManifestLines(patched);  // what the patch writes scans cleanly
    if (ovl::archive::patchManifestSignatureTable(patched, kFirst) != patched) std::abort();

    const std::string other = ovl::archive::patchManifestSignatureTable(patched, kSecond);
    if (other.size() != patched.size()) std::abort();
    std::size_t first = 0;
    while (first < other.size() && other[first] == patched[first]) ++first;
    std::size_t last = other.size();
    while (last > first && other[last - 1] == patched[last - 1]) --last;
    if (last - first > kFirst.size() || patched.find(kFirst) == std::string::npos) std::abort();
    return 0;
}
