/*
 * Turns arbitrary bytes into a quoted JSON string by first repairing invalid UTF-8, then escaping
 * in a single pass over the bytes.
 */
#include "files/extraction_json.h"

#include "core/text.h"

namespace ovl::files {

std::string escapeJsonString(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    const std::string valid = core::isValidUtf8(text) ? std::string(text) : core::sanitizeUtf8(text);
    std::string out;
    out.reserve(valid.size() + 2);
    out.push_back('"');
    for (const char c : valid) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20) {
            out += "\\u00";
            out.push_back(kHex[byte >> 4]);
            out.push_back(kHex[byte & 0x0F]);
        } else {
            if (c == '"' || c == '\\') out.push_back('\\');
            out.push_back(c);
        }
    }
    out.push_back('"');
    return out;
}

}  // namespace ovl::files
