/*
 * Turns text into the inside of a TOML basic string and back. The writer repairs invalid UTF-8
 * first and then escapes byte by byte. The reader is a single loop steered by the caller's rules:
 * it copies plain bytes, decodes escapes, and at a fault either returns or, when lenient, keeps
 * something readable and goes on. It appends to its output, so what was decoded before a fault
 * stays there.
 */
#include "core/toml_escape.h"

#include "core/text.h"

namespace ovl::core::toml {
namespace {

bool isSurrogate(char32_t code) { return code >= 0xD800 && code <= 0xDFFF; }

}  // namespace

std::string escape(std::string_view text, HexCase digits) {
    // Declared outside the block because `text` may become a view of it and is read until the loop
    // ends.
    std::string valid;
    if (!isValidUtf8(text)) {
        valid = sanitizeUtf8(text);
        text = valid;
    }
    const char* hex = digits == HexCase::upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out;
    out.reserve(text.size() + 8);
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (byte) {
            case '\\':
                out.append("\\\\");
                break;
            case '"':
                out.append("\\\"");
                break;
            case '\n':
                out.append("\\n");
                break;
            case '\r':
                out.append("\\r");
                break;
            case '\t':
                out.append("\\t");
                break;
            default:
                if (byte < 0x20 || byte == 0x7F) {
                    // TOML forbids raw control characters in strings.
                    out.append("\\u00");
                    out.push_back(hex[byte >> 4]);
                    out.push_back(hex[byte & 0xF]);
                } else {
                    out.push_back(c);
                }
        }
    }
    return out;
}

std::string quote(std::string_view text, HexCase digits) {
    std::string out = "\"";
    out += escape(text, digits);
    out.push_back('"');
    return out;
}

EscapeFault unescape(std::string_view text, std::size_t& at, const UnescapeRules& rules, std::string& out) {
    // An alias of the caller's `at`, so each return hands back the position reached.
    std::size_t& i = at;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '"' && rules.stopAtQuote) return EscapeFault::none;
        if (rules.refuseRawControl && static_cast<unsigned char>(c) < 0x20) return EscapeFault::rawControl;
        if (c != '\\') {
            out.push_back(c);
            ++i;
            continue;
        }
        if (i + 1 >= text.size()) {
            if (!rules.lenient) return EscapeFault::trailingBackslash;
            out.push_back(c);
            ++i;
            continue;
        }
        const char letter = text[i + 1];
        // Both characters are consumed up front; the strict fault returns below subtract 2 again
        // to leave `at` on the backslash.
        i += 2;
        switch (letter) {
            case '"':
                out.push_back('"');
                continue;
            case '\\':
                out.push_back('\\');
                continue;
            case 'n':
                out.push_back('\n');
                continue;
            case 'r':
                out.push_back('\r');
                continue;
            case 't':
                out.push_back('\t');
                continue;
            case 'b':
            case 'f':
                // `break` leaves only the switch and ends in the unknown-escape handling after it,
                // while `continue` moves on to the next character of the text.
                if (!rules.backspaceAndFormFeed) break;
                out.push_back(letter == 'b' ? '\b' : '\f');
                continue;
            case 'u':
            case 'U': {
                if (letter == 'U' && !rules.longUnicode) break;
                const std::size_t count = letter == 'u' ? 4 : 8;
                EscapeFault fault = EscapeFault::none;
                char32_t code = 0;
                // `i` is at most text.size() here, so the subtraction cannot wrap. Checking the
                // length first keeps the digit loop inside the text.
                if (text.size() - i < count) fault = EscapeFault::shortUnicode;
                for (std::size_t d = 0; fault == EscapeFault::none && d < count; ++d) {
                    const int value = hexDigitValue(text[i + d]);
                    if (value < 0) fault = EscapeFault::badHexDigit;
                    // After a bad digit the value in `code` is meaningless, but the fault just set
                    // ends the loop and keeps it from being used.
                    code = (code << 4) | static_cast<char32_t>(value);
                }
                if (fault == EscapeFault::none && (isSurrogate(code) || code > rules.maxCode)) {
                    if (!rules.lenient) fault = EscapeFault::codeOutOfRange;
                    code = 0xFFFD;
                }
                if (fault == EscapeFault::none) {
                    appendUtf8(out, code);
                    i += count;
                } else if (rules.lenient) {
                    out.push_back(letter);  // the digits that follow read as plain text
                } else {
                    i -= 2;
                    return fault;
                }
                continue;
            }
            default:
                break;
        }
        if (!rules.lenient) {
            i -= 2;
            return EscapeFault::unknownEscape;
        }
        out.push_back(letter);
    }
    return EscapeFault::none;
}

}  // namespace ovl::core::toml
