/*
 * Copies text into a new string in a single pass, replacing the characters that have a meaning in
 * markup, so the ampersands it writes itself are not escaped again, while an &lt; already in the
 * input becomes &amp;lt;.
 */
#include "core/markup_escape.h"

namespace ovl::core {

std::string escapeMarkup(std::string_view text, Apostrophe apostrophe) {
    std::string out;
    // Only a starting size, since every replacement is longer than its character.
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                if (apostrophe == Apostrophe::entity) {
                    out += "&apos;";
                } else {
                    out.push_back(c);
                }
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

}  // namespace ovl::core
