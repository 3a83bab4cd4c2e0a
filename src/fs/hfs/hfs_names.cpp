#include "fs/hfs/hfs_names.h"

#include "base/tool_error.h"
#include "core/byte_order.h"
#include "core/text.h"
#include "fs/byte_entry_name.h"

namespace ovl::fs::hfs {
namespace {

constexpr const char* kUnrepresentable = "unrepresentable HFS name";

std::string utf16beToUtf8(std::span<const std::uint8_t> name) {
    std::string out;
    const std::size_t units = name.size() / 2;
    for (std::size_t i = 0; i < units; ++i) {
        const std::uint16_t unit = loadBe16(name.data() + 2 * i);
        if (unit >= 0xDC00 && unit <= 0xDFFF) throw ToolError("invalid HFS Unicode name");
        if (unit < 0xD800 || unit > 0xDBFF) {
            appendUtf8(out, unit);
            continue;
        }
        if (i + 1 == units) throw ToolError("truncated HFS Unicode name");
        const std::uint16_t low = loadBe16(name.data() + 2 * (i + 1));
        if (low < 0xDC00 || low > 0xDFFF) throw ToolError("invalid HFS Unicode name");
        appendUtf8(out, 0x10000 + ((char32_t{unit} - 0xD800) << 10) + (low - 0xDC00));
        ++i;
    }
    return out;
}

}  // namespace

std::string safeHfsName(std::span<const std::uint8_t> name, bool isPlus) {
    if (!isPlus) return escapeByteName(name, kUnrepresentable);
    const std::string utf8 = utf16beToUtf8(name);
    return escapeByteName({reinterpret_cast<const std::uint8_t*>(utf8.data()), utf8.size()}, kUnrepresentable, true);
}

}  // namespace ovl::fs::hfs
