/*
 * Turns the raw bytes or UTF-16 units of a directory entry's name into text, and computes the
 * checksum; the functions share no state.
 */
#include "fs/fat/fat_names.h"

#include "core/text.h"

namespace ovl::fs::fat {

std::string renderShortName(const std::uint8_t* bytes, std::size_t count, bool lowerCase) {
    while (count > 0 && bytes[count - 1] == 0x20) --count;
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        // 0x05 stands for a first byte 0xE5, which would mark the entry deleted.
        const std::uint8_t c = i == 0 && bytes[i] == 0x05 ? 0xE5 : bytes[i];
        // Escaping '%' itself keeps the escapes unambiguous: byte 0xE5 gives "%E5", while the
        // stored characters "%E5" give "%25E5".
        if (c < 0x7F && c != '%') {
            out += lowerCase ? core::lowerAsciiLetter(static_cast<char>(c)) : static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    return out;
}

std::string decodeUtf16Name(std::u16string_view units) {
    std::string text;
    return core::strictUtf16ToUtf8(units, text) == core::Utf16Check::valid ? text : std::string();
}

std::uint8_t shortNameChecksum(const std::uint8_t* name11) {
    std::uint8_t sum = 0;
    for (int i = 0; i < 11; ++i) {
        // Rotates the sum right by one bit before adding, so byte order counts: 0x01 turns into
        // 0x80. The cast drops the carry.
        sum = static_cast<std::uint8_t>(((sum & 1) << 7) + (sum >> 1) + name11[i]);
    }
    return sum;
}

}  // namespace ovl::fs::fat
