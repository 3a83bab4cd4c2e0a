/*
 * Judges a name byte by byte without changing it: length, dot names and endings first, then
 * forbidden bytes, and last the part before the first dot, which Windows may reserve whatever the
 * extension.
 */
#include "image/entry_name.h"

#include <string>

namespace ovl::image {
namespace {

bool isDeviceStem(std::string_view name) {
    // Case and trailing spaces are ignored too, so "NUL .txt" is compared as "nul".
    std::string stem(name.substr(0, name.find('.')));
    for (char& c : stem) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    while (!stem.empty() && stem.back() == ' ') stem.pop_back();
    if (stem == "con" || stem == "prn" || stem == "aux" || stem == "nul" || stem == "conin$" || stem == "conout$") {
        return true;
    }
    const std::string_view s = stem;
    if (s.size() < 4 || (s.substr(0, 3) != "com" && s.substr(0, 3) != "lpt")) return false;
    // "com1" has four bytes; a superscript digit takes two in UTF-8, making five.
    if (s.size() == 4) return s[3] >= '0' && s[3] <= '9';
    if (s.size() != 5) return false;
    // Superscript one, two and three (U+00B9, U+00B2, U+00B3).
    const std::string_view digit = s.substr(3);
    return digit == "\xC2\xB9" || digit == "\xC2\xB2" || digit == "\xC2\xB3";
}

}  // namespace

bool isSafeEntryName(std::string_view name) {
    if (name.empty() || name.size() > kMaxEntryNameBytes) return false;
    if (name == "." || name == "..") return false;
    if (name.back() == '.' || name.back() == ' ') return false;
    for (const char ch : name) {
        // Unsigned, so that UTF-8 bytes from 0x80 up do not count as below 0x20 where char is
        // signed.
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F) return false;
        if (std::string_view("/\\:*?\"<>|").find(ch) != std::string_view::npos) return false;
    }
    return !isDeviceStem(name);
}

}  // namespace ovl::image
