#include "fs/entry_name.h"

#include <array>
#include <string>

#include "core/text.h"

namespace ovl::fs {
namespace {

// Control characters, DEL, the separators and the characters Windows refuses in names.
constexpr std::array<bool, 256> kRefusedByte = [] {
    std::array<bool, 256> table{};
    for (std::size_t c = 0; c < 0x20; ++c) table[c] = true;
    table[0x7F] = true;
    for (const char c : std::string_view("/\\:*?\"<>|")) table[static_cast<unsigned char>(c)] = true;
    return table;
}();

bool isDeviceStem(std::string_view name) {
    // Every device name starts with one of these letters; most names are done here.
    const char first = core::lowerAsciiLetter(name.front());
    if (first != 'a' && first != 'c' && first != 'l' && first != 'n' && first != 'p') return false;
    std::string stem = core::lowerAscii(name.substr(0, name.find('.')));
    while (!stem.empty() && stem.back() == ' ') stem.pop_back();
    if (stem == "con" || stem == "prn" || stem == "aux" || stem == "nul" || stem == "conin$" || stem == "conout$") {
        return true;
    }
    const std::string_view s = stem;
    if (s.size() < 4 || (s.substr(0, 3) != "com" && s.substr(0, 3) != "lpt")) return false;
    if (s.size() == 4) return s[3] >= '0' && s[3] <= '9';
    if (s.size() != 5) return false;
    // Superscript one, two and three (U+00B9, U+00B2, U+00B3).
    const std::string_view digit = s.substr(3);
    return digit == "\xC2\xB9" || digit == "\xC2\xB2" || digit == "\xC2\xB3";
}

}  // namespace

std::size_t utf8ControlLength(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) {
        return at + i < text.size() ? static_cast<unsigned char>(text[at + i]) : 0;
    };
    // U+0080 to U+009F.
    if (byte(0) == 0xC2 && byte(1) >= 0x80 && byte(1) <= 0x9F) return 2;
    // U+061C (Arabic letter mark).
    if (byte(0) == 0xD8 && byte(1) == 0x9C) return 2;
    if (byte(0) != 0xE2) return 0;
    // U+200E, U+200F and U+202A to U+202E.
    if (byte(1) == 0x80 && (byte(2) == 0x8E || byte(2) == 0x8F || (byte(2) >= 0xAA && byte(2) <= 0xAE))) return 3;
    // U+2066 to U+2069.
    if (byte(1) == 0x81 && byte(2) >= 0xA6 && byte(2) <= 0xA9) return 3;
    return 0;
}

bool isSafeEntryName(std::string_view name) {
    if (name.empty() || name.size() > kMaxEntryNameBytes) return false;
    if (name == "." || name == "..") return false;
    if (name.back() == '.' || name.back() == ' ') return false;
    const bool* refused = kRefusedByte.data();
    for (std::size_t at = 0; at < name.size(); ++at) {
        const auto c = static_cast<unsigned char>(name.data()[at]);
        if (refused[c]) return false;
        if (c >= 0xC2 && utf8ControlLength(name, at) != 0) return false;
    }
    return !isDeviceStem(name);
}

}  // namespace ovl::fs
