#include "fs/hfs/hfs_names.h"

#include "base/tool_error.h"
#include "core/text.h"
#include "fs/byte_entry_name.h"

namespace ovl::fs::hfs {
namespace {

constexpr const char* kUnrepresentable = "unrepresentable HFS name";

std::string utf16beToUtf8(std::span<const std::uint8_t> name) {
    std::string out;
    switch (strictUtf16ToUtf8(utf16FromBigEndian(name.data(), name.size()), out)) {
        case Utf16Check::valid: return out;
        case Utf16Check::cutSurrogatePair: throw ToolError("truncated HFS Unicode name");
        case Utf16Check::unpairedSurrogate: break;
    }
    throw ToolError("invalid HFS Unicode name");
}

}  // namespace

std::string safeHfsName(std::span<const std::uint8_t> name, bool isPlus) {
    if (!isPlus) return escapeByteName(name, kUnrepresentable);
    const std::string utf8 = utf16beToUtf8(name);
    return escapeByteName({reinterpret_cast<const std::uint8_t*>(utf8.data()), utf8.size()}, kUnrepresentable, true);
}

}  // namespace ovl::fs::hfs
