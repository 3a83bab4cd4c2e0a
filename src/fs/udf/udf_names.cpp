/*
 * Decodes a UDF file identifier to UTF-8 according to its leading compression byte, then escapes
 * the result into an entry name; malformed input ends in a ToolError.
 */
#include "fs/udf/udf_names.h"

#include "base/tool_error.h"
#include "core/text.h"
#include "fs/byte_entry_name.h"

namespace ovl::fs::udf {
namespace {

std::string decodeUtf16Be(std::span<const std::uint8_t> units) {
    std::string out;
    switch (core::strictUtf16ToUtf8(core::utf16FromBigEndian(units.data(), units.size()), out)) {
        case core::Utf16Check::valid:
            return out;
        case core::Utf16Check::cutSurrogatePair:
            throw ToolError("truncated UDF Unicode name");
        case core::Utf16Check::unpairedSurrogate:
            break;
    }
    throw ToolError("invalid UDF Unicode name");
}

}  // namespace

std::string decodeUdfName(std::span<const std::uint8_t> identifier) {
    if (identifier.empty()) throw ToolError("UDF file identifier without a name");
    const std::uint8_t compression = identifier[0];
    const std::span<const std::uint8_t> body = identifier.subspan(1);
    std::string utf8;
    if (compression == 8 || compression == 254) {
        // Each byte is a code point of its own, so 0xE9 becomes the two UTF-8 bytes C3 A9.
        for (const std::uint8_t code : body) core::appendUtf8(utf8, code);
    } else if (compression == 16 || compression == 255) {
        // The size includes the compression byte, so a valid identifier has an odd total: 5 bytes
        // are 1 plus two 16-bit units.
        if (identifier.size() % 2 == 0) throw ToolError("odd UDF UCS-2 name length");
        utf8 = decodeUtf16Be(body);
    } else {
        throw ToolError("unknown UDF name compression");
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(utf8.data());
    // Escaping comes after decoding, so both encodings obey the same name rules.
    return escapeByteName({bytes, utf8.size()}, "unrepresentable UDF filename", true);
}

}  // namespace ovl::fs::udf
