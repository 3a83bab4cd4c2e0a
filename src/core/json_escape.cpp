/*
 * Turns text into the inside of a JSON string, or into a whole quoted one, by repairing invalid
 * UTF-8 first and then walking the result byte by byte, so that each byte is copied, given a
 * backslash or written as an escape.
 */
#include "core/json_escape.h"

#include "core/text.h"

namespace ovl::core {
namespace {

// The letter of a control byte's short escape, or 0 when it has none.
char shortEscape(unsigned char byte) {
    switch (byte) {
        case '\b':
            return 'b';
        case '\t':
            return 't';
        case '\n':
            return 'n';
        case '\f':
            return 'f';
        case '\r':
            return 'r';
        default:
            return 0;
    }
}

}  // namespace

void appendJsonEscaped(std::string& out, std::string_view text, JsonControls controls) {
    static constexpr char kHex[] = "0123456789abcdef";
    // Declared outside the branch because text views this string's storage after a repair, and the
    // loop below still reads it.
    std::string valid;
    if (!isValidUtf8(text)) {
        valid = sanitizeUtf8(text);
        text = valid;
    }
    for (const char c : text) {
        // Unsigned, so that the bytes of a multi-byte sequence, which are negative in a signed
        // char, pass the 0x20 test below and are copied.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(c);
        } else if (byte >= 0x20) {
            out.push_back(c);
        } else if (const char letter = controls == JsonControls::shortEscapes ? shortEscape(byte) : 0; letter != 0) {
            out.push_back('\\');
            out.push_back(letter);
        } else {
            out += "\\u00";
            out.push_back(kHex[byte >> 4]);
            out.push_back(kHex[byte & 0x0F]);
        }
    }
}

std::string jsonQuoted(std::string_view text, JsonControls controls) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    appendJsonEscaped(out, text, controls);
    out.push_back('"');
    return out;
}

}  // namespace ovl::core
