// TOML basic strings as the program's own text files write and read them: one escaper for
// every writer, one unescaper whose rules each reader chooses (how strict, which escapes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ovl::core::toml {

// The case of the hexadecimal digits of a \u00XX escape; each file keeps the case it has always
// been written with.
enum class HexCase { upper, lower };

// Escapes \ " and line feed, carriage return and tab as \\ \" \n \r \t, every other control
// character (and DEL) as \u00XX. Invalid UTF-8 first becomes U+FFFD so the file stays TOML.
std::string escape(std::string_view text, HexCase digits = HexCase::upper);
// A double quote, the escaped text, a double quote.
std::string quote(std::string_view text, HexCase digits = HexCase::upper);

// What stopped an unescape; `none` when the whole text was read.
enum class EscapeFault {
    none,
    rawControl,         // a control character below 0x20 outside an escape
    trailingBackslash,  // the text ends right after a backslash
    unknownEscape,      // a backslash before a letter the rules do not accept
    shortUnicode,       // fewer digits left than the \u or \U escape needs
    badHexDigit,        // a \u or \U digit is not hexadecimal
    codeOutOfRange,     // the code point is a surrogate or above the rules' limit
};

struct UnescapeRules {
    // Lenient: a fault keeps the text as written (an unknown escape gives its letter, a short or
    // malformed \u gives "u", a surrogate gives U+FFFD) and reading goes on.
    bool lenient = false;
    bool refuseRawControl = false;
    bool backspaceAndFormFeed = false;  // \b and \f
    bool longUnicode = false;           // \UXXXXXXXX
    char32_t maxCode = 0x10FFFF;
    bool stopAtQuote = false;  // an unescaped '"' ends the string (a quoted key inside a line)
};

// Unescapes text[at...] into `out`. Stops at the end, at an unescaped quote when the rules say so
// (`at` is then the quote's offset), or at the first fault (`at` is then the offending byte's
// offset) and returns the fault.
EscapeFault unescape(std::string_view text, std::size_t& at, const UnescapeRules& rules, std::string& out);

}  // namespace ovl::core::toml
