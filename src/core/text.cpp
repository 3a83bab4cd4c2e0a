/*
 * Converts text between UTF-8 and UTF-16, makes it fit for display, and offers small helpers for
 * trimming, digits, hex and sizes. UTF-8 input is read through decodeUtf8, mostly by way of
 * walkUtf8, which hands valid sequences and broken ones to separate callbacks; the conversions,
 * escapes and sanitizing differ only in those callbacks. UTF-16 is read through nextUtf16 where
 * broken input is tolerated, while strictUtf16ToUtf8 does its own reading to say what is wrong.
 * The functions share no changing state.
 */
#include "core/text.h"

#include <cstdio>

#include "base/tool_error.h"
#include "platform/case_mapping.h"

namespace ovl::core {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Above U+FFFF the code point is split into two surrogates: U+1F600 less 0x10000 is 0xF600, whose
// upper bits 0x3D give D83D and whose low ten bits 0x200 give DE00.
void appendUtf16(std::u16string& out, char32_t c) {
    if (c < 0x10000) {
        out.push_back(static_cast<char16_t>(c));
    } else {
        c -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    }
}

// Decodes one UTF-8 sequence at bytes[pos]. On success returns the sequence length and sets c.
// On failure returns 0 and sets `consumed` to the length of the maximal invalid subpart (at
// least 1), so each broken sequence yields one replacement character.
std::size_t decodeUtf8(std::string_view bytes, std::size_t pos, char32_t& c, std::size_t& consumed) {
    const auto b0 = static_cast<unsigned char>(bytes[pos]);
    consumed = 1;
    if (b0 < 0x80) {
        c = b0;
        return 1;
    }
    std::size_t length;
    // Bounds for the second byte alone. The leads E0 and F0 raise the lower one to shut out
    // overlong forms; ED lowers the upper one to shut out surrogates, and F4 to stay within
    // U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2;
        c = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3;
        c = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4;
        c = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 0;  // stray continuation byte, C0/C1 overlong leads, F5..FF
    }
    for (std::size_t i = 1; i < length; ++i) {
        // On a failure consumed covers just the bytes accepted so far: E2 82 at the end of the
        // text is one broken piece of 2 bytes, while in E2 41 only E2 is broken and 41 is read
        // again as "A".
        if (pos + i >= bytes.size()) return 0;
        const auto b = static_cast<unsigned char>(bytes[pos + i]);
        const unsigned char min = (i == 1) ? lo : 0x80;
        const unsigned char max = (i == 1) ? hi : 0xBF;
        if (b < min || b > max) return 0;
        c = (c << 6) | (b & 0x3F);
        consumed = i + 1;
    }
    return length;
}

// Calls onChar(code point, its bytes) for each valid sequence and onInvalid(its bytes) once for
// each maximal invalid subpart.
template <typename OnChar, typename OnInvalid>
void walkUtf8(std::string_view text, OnChar onChar, OnInvalid onInvalid) {
    // Each round moves on by at least one byte, as consumed is never 0 on a failure, so the loop
    // ends on any input.
    std::size_t pos = 0;
    while (pos < text.size()) {
        char32_t c = 0;
        std::size_t consumed = 0;
        const std::size_t n = decodeUtf8(text, pos, c, consumed);
        if (n == 0) {
            onInvalid(text.substr(pos, consumed));
            pos += consumed;
        } else {
            onChar(c, text.substr(pos, n));
            pos += n;
        }
    }
}

// Reads the code point at text[i]; a valid surrogate pair advances i past its low half.
// Returns false for an unpaired surrogate (c then holds the unit itself).
bool nextUtf16(std::u16string_view text, std::size_t& i, char32_t& c) {
    // On return i stands on the last unit used, and the caller's own ++i steps to the next
    // character. A high surrogate at the end of the text counts as unpaired.
    const char16_t u = text[i];
    c = u;
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
        c = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (static_cast<char32_t>(text[i + 1]) - 0xDC00);
        ++i;
        return true;
    }
    return !(u >= 0xD800 && u <= 0xDFFF);
}

}  // namespace

// Does not check c: the caller must keep out surrogates and values above U+10FFFF. U+20AC becomes
// E2 82 AC, its bits split 4, 6 and 6.
void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::string wideToUtf8(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t c = 0;
        appendUtf8(out, nextUtf16(text, i, c) ? c : kReplacement);
    }
    return out;
}

std::u16string utf8ToWide(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    walkUtf8(
        text, [&](char32_t c, std::string_view) { appendUtf16(out, c); },
        [&](std::string_view) { appendUtf16(out, kReplacement); });
    return out;
}

// Stops at the first fault, leaving in out the text converted before it. A high surrogate as the
// very last unit is reported apart from other faults, so a caller can tell text cut in mid-pair
// from text that is broken.
Utf16Check strictUtf16ToUtf8(std::u16string_view units, std::string& out) {
    out.clear();
    out.reserve(units.size());
    for (std::size_t i = 0; i < units.size(); ++i) {
        const char32_t unit = units[i];
        if (unit >= 0xDC00 && unit <= 0xDFFF) return Utf16Check::unpairedSurrogate;
        if (unit < 0xD800 || unit > 0xDBFF) {
            appendUtf8(out, unit);
            continue;
        }
        if (i + 1 == units.size()) return Utf16Check::cutSurrogatePair;
        const char32_t low = units[i + 1];
        if (low < 0xDC00 || low > 0xDFFF) return Utf16Check::unpairedSurrogate;
        appendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        ++i;
    }
    return Utf16Check::valid;
}

// An odd last byte is dropped: 5 bytes give 2 units. Surrogates are not checked here.
std::u16string utf16FromBigEndian(const std::uint8_t* bytes, std::size_t length) {
    std::u16string units(length / 2, u'\0');
    for (std::size_t i = 0; i < units.size(); ++i) {
        units[i] = static_cast<char16_t>((bytes[2 * i] << 8) | bytes[2 * i + 1]);
    }
    return units;
}

// The marks, embeddings, overrides and isolates that steer text direction. All lie below U+10000,
// which lets escapeCharacters write them with four hex digits.
bool isBidiFormatCharacter(char32_t c) {
    return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

namespace {

// The result is for reading and cannot be turned back: a backslash already in the text is not
// doubled, and the control character U+0085 and a stray byte 85 both come out as \x85.
std::string escapeCharacters(std::string_view text, bool bidiToo) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    // Two digits are enough, since code is either a control character up to 0x9F or a single byte;
    // a larger value would index past the digits.
    const auto escape = [&out](unsigned code) {
        out += "\\x";
        out += digits[code >> 4];
        out += digits[code & 0xF];
    };
    walkUtf8(
        text,
        [&](char32_t c, std::string_view sequence) {
            if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
                escape(static_cast<unsigned>(c));
            } else if (bidiToo && isBidiFormatCharacter(c)) {
                out += "\\u";
                for (int shift = 12; shift >= 0; shift -= 4) out += digits[(c >> shift) & 0xF];
            } else {
                out.append(sequence);
            }
        },
        [&](std::string_view bytes) {
            for (const char byte : bytes) escape(static_cast<unsigned char>(byte));
        });
    return out;
}

}  // namespace

std::string escapeControlCharacters(std::string_view text) { return escapeCharacters(text, false); }

std::string escapeControlAndBidiCharacters(std::string_view text) { return escapeCharacters(text, true); }

std::string lineExcerpt(std::string_view line) {
    if (line.size() <= kLineExcerptBytes) return escapeControlCharacters(line);
    // The loop below moves the cut back to the start of a character: if it falls on the second
    // byte of a three-byte one, the whole character is left out rather than escaped as broken
    // bytes. The limit counts bytes before escaping, so the result may be longer.
    std::size_t cut = kLineExcerptBytes;
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0u) == 0x80u) --cut;
    return escapeControlCharacters(line.substr(0, cut)) + "...";
}

// Uses decodeUtf8 directly instead of walkUtf8 in order to stop at the first broken sequence.
// Empty text is valid.
bool isValidUtf8(std::string_view bytes) {
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        char32_t c = 0;
        std::size_t consumed = 0;
        const std::size_t n = decodeUtf8(bytes, pos, c, consumed);
        if (n == 0) return false;
        pos += n;
    }
    return true;
}

// Valid text comes back byte for byte. A broken piece becomes the three bytes of U+FFFD, so the
// result can be longer than the input.
std::string sanitizeUtf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    walkUtf8(
        bytes, [&](char32_t, std::string_view sequence) { out.append(sequence); },
        [&](std::string_view) { appendUtf8(out, kReplacement); });
    return out;
}

// Lowers one code point at a time, with no regard to its neighbours or to language, and keeps
// unpaired surrogates so that names differing only in them stay different.
std::u16string foldPathCase(std::u16string_view text) {
    if (text.size() > 2147483647u) {
        throw ToolError("text is too long for case-insensitive comparison");
    }
    std::u16string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t c = 0;
        if (!nextUtf16(text, i, c)) {
            out.push_back(static_cast<char16_t>(c));  // an unpaired surrogate has no case
        } else if (c >= 0x10000) {
            appendUtf16(out, platform::lowerCaseCodePoint(c));
        } else {
            const char32_t lower = platform::lowerCaseCodePoint(c);
            // Keep the length: a mapping that leaves the basic plane is not applied.
            out.push_back(lower < 0x10000 ? static_cast<char16_t>(lower) : static_cast<char16_t>(c));
        }
    }
    return out;
}

// The high half of each byte comes first, so 0x1F gives "1f". With length 0 the pointer is not
// read.
std::string hexEncode(const void* data, std::size_t length) {
    static constexpr char kDigits[] = "0123456789abcdef";
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::string out(length * 2, '\0');
    for (std::size_t i = 0; i < length; ++i) {
        out[2 * i] = kDigits[bytes[i] >> 4];
        out[2 * i + 1] = kDigits[bytes[i] & 0x0F];
    }
    return out;
}

std::string hexEncode(std::string_view bytes) { return hexEncode(bytes.data(), bytes.size()); }

std::string formatByteSize(std::uint64_t bytes) {
    static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    double x = static_cast<double>(bytes);
    std::size_t unit = 0;
    // The bound of 6 keeps unit within kUnits; the largest 64-bit count is about 16 EiB, so
    // nothing larger is needed. 1536 gives "1.50 KiB", while 1023 stays "1023 B" without decimals.
    while (x >= 1024.0 && unit < 6) {
        x /= 1024.0;
        ++unit;
    }
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, unit == 0 ? "%.0f %s" : "%.2f %s", x, kUnits[unit]);
    return buffer;
}

// A carriage return is removed only at the end, where a "\r\n" line leaves it; one at the front
// stays, and so does a line feed anywhere.
std::string trimLine(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size() && (text[begin] == ' ' || text[begin] == '\t')) ++begin;
    std::size_t end = text.size();
    while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\r')) {
        --end;
    }
    return std::string(text.substr(begin, end - begin));
}

std::string lowerAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = lowerAsciiLetter(c);
    return out;
}

// Returns a view into the caller's text, not a copy as trimLine does, so that text must outlive
// the result.
std::string_view trimWhiteSpace(std::string_view text) {
    constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";
    const std::size_t first = text.find_first_not_of(kWhiteSpace);
    if (first == std::string_view::npos) return {};
    const std::size_t last = text.find_last_not_of(kWhiteSpace);
    return text.substr(first, last - first + 1);
}

// Callers must test for -1 before combining digits.
int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Signs and spaces fail too. The length is not limited, so a text that passes may still overflow
// an integer when converted.
bool isDecimalDigits(std::string_view text) {
    if (text.empty()) return false;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

}  // namespace ovl::core
