// Text conversions shared by the whole program. Text is UTF-8 in byte strings; UTF-16 appears
// only where a format stores it (filesystem names, container metadata).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ovl::core {

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string wideToUtf8(std::u16string_view text);
// Appends the UTF-8 form of one code point (the caller keeps surrogates and values above
// U+10FFFF out).
void appendUtf8(std::string& out, char32_t code);
// Strict UTF-16 to UTF-8, for names a filesystem stores: an unpaired surrogate is a fault to report,
// not a replacement character. `cutSurrogatePair` is the fault of a high surrogate that is the last
// unit; `out` holds the text only when the result is `valid`.
enum class Utf16Check { valid, unpairedSurrogate, cutSurrogatePair };
Utf16Check strictUtf16ToUtf8(std::u16string_view units, std::string& out);
// The units of big-endian UTF-16 bytes; a trailing odd byte is not a unit.
std::u16string utf16FromBigEndian(const std::uint8_t* bytes, std::size_t length);
// UTF-8 to UTF-16; every invalid sequence becomes U+FFFD.
std::u16string utf8ToWide(std::string_view text);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF, nothing truncated.
bool isValidUtf8(std::string_view bytes);
// A copy in which every maximal invalid subsequence is replaced by U+FFFD.
std::string sanitizeUtf8(std::string_view bytes);

// A copy for one line of a log or the console: every control character (C0, DEL and the C1
// controls U+0080 to U+009F) becomes "\x" and two lower-case hexadecimal digits of its code
// point, and so does each byte that is not part of valid UTF-8, so that text from a path or a
// file system can neither break the line nor steer a terminal, and the line stays text.
// Everything else is copied as it is.
std::string escapeControlCharacters(std::string_view text);
// Whether the character is a bidirectional formatting character: U+061C, U+200E, U+200F, U+202A
// to U+202E or U+2066 to U+2069, each of which reorders the text around it when it is shown.
bool isBidiFormatCharacter(char32_t c);
// The same, and each bidirectional formatting character (isBidiFormatCharacter) becomes "\u"
// and four lower-case hexadecimal digits: for a document
// read in an editor or a browser, where such a character shows the text around it reversed.
std::string escapeControlAndBidiCharacters(std::string_view text);

// What an error quotes of a line read from a file it refuses: at most kLineExcerptBytes bytes
// of the line (never half a UTF-8 sequence), escaped as escapeControlCharacters does, and "..."
// when more followed. Whatever stands under a member's name, and so every message and history
// record that carries the error, gets no more than this of it.
inline constexpr std::size_t kLineExcerptBytes = 32;
std::string lineExcerpt(std::string_view line);

// Lower-cases UTF-16 text with a locale-independent mapping, for comparisons without regard to
// case. Throws ToolError "text is too long for case-insensitive comparison" past 2^31-1 units.
std::u16string foldPathCase(std::u16string_view text);

// Two lower-case hexadecimal digits per byte, high nibble first.
std::string hexEncode(const void* data, std::size_t length);
std::string hexEncode(std::string_view bytes);

// The value of one hexadecimal digit of either case, or -1 for any other character.
int hexDigitValue(char c);

// Binary units: "0 B", "1023 B", "1.00 KiB", ... "16.00 EiB".
std::string formatByteSize(std::uint64_t bytes);

// 'A' to 'Z' lower-cased; every other byte as it is (no locale, no UTF-8 letters).
constexpr char lowerAsciiLetter(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
// A copy with every ASCII letter lower-cased.
std::string lowerAscii(std::string_view text);

// Without leading spaces and tabs and without trailing spaces, tabs and carriage returns.
std::string trimLine(std::string_view text);

// Without leading and trailing spaces, tabs, line feeds, vertical tabs, form feeds and carriage
// returns (the C locale's white space).
std::string_view trimWhiteSpace(std::string_view text);

// True for a run of one or more ASCII digits and nothing else.
bool isDecimalDigits(std::string_view text);

}  // namespace ovl::core
