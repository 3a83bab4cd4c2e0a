#include "fs/udf/udf_names.h"

#include "base/tool_error.h"
#include "core/byte_order.h"
#include "core/text.h"
#include "fs/byte_entry_name.h"

namespace ovl::fs::udf {
namespace {

std::string decodeUtf16Be(std::span<const std::uint8_t> units) {
    std::string out;
    for (std::size_t i = 0; i < units.size(); i += 2) {
        const char32_t unit = loadBe16(units.data() + i);
        if (unit >= 0xDC00 && unit <= 0xDFFF) throw ToolError("invalid UDF Unicode name");
        if (unit < 0xD800 || unit > 0xDBFF) {
            appendUtf8(out, unit);
            continue;
        }
        if (i + 2 >= units.size()) throw ToolError("truncated UDF Unicode name");
        const char32_t low = loadBe16(units.data() + i + 2);
        if (low < 0xDC00 || low > 0xDFFF) throw ToolError("invalid UDF Unicode name");
        appendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        i += 2;
    }
    return out;
}

}  // namespace

std::string decodeUdfName(std::span<const std::uint8_t> identifier) {
    if (identifier.empty()) throw ToolError("UDF file identifier without a name");
    const std::uint8_t compression = identifier[0];
    const std::span<const std::uint8_t> body = identifier.subspan(1);
    std::string utf8;
    if (compression == 8 || compression == 254) {
        for (const std::uint8_t code : body) appendUtf8(utf8, code);
    } else if (compression == 16 || compression == 255) {
        if (identifier.size() % 2 == 0) throw ToolError("odd UDF UCS-2 name length");
        utf8 = decodeUtf16Be(body);
    } else {
        throw ToolError("unknown UDF name compression");
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(utf8.data());
    return escapeByteName({bytes, utf8.size()}, "unrepresentable UDF filename", true);
}

}  // namespace ovl::fs::udf
