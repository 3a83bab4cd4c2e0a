/*
 * Turns names stored as raw bytes, or already decoded to UTF-8, into ones that can be used for
 * extracted files. Bytes are escaped in one pass, then the finished text is repaired at its end,
 * then at its start, and tested a last time. Decoded names skip all this when they are already
 * safe and hold nothing that reads as an escape.
 */
#include "fs/byte_entry_name.h"

#include <string_view>

#include "base/tool_error.h"
#include "core/text.h"
#include "fs/entry_name.h"

namespace ovl::fs {
namespace {

void appendEscape(std::string& out, std::uint8_t byte) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out += '%';
    out += kHex[byte >> 4];
    out += kHex[byte & 0x0F];
}

// '%' is in the set so that escapes stay reversible: a literal %2F in a name cannot be confused
// with an escaped slash.
bool needsEscape(std::uint8_t byte, bool keepHigh) {
    return byte < 0x20 || byte == 0x7F || (byte > 0x7F && !keepHigh) ||
           std::string_view("%\"/\\:*?<>|").find(static_cast<char>(byte)) != std::string_view::npos;
}

// Escapes the control character at `at`, if one starts there, and moves `at` to its last byte.
bool appendControlEscape(std::string& out, std::string_view text, std::size_t& at) {
    const std::size_t length = fs::utf8ControlLength(text, at);
    for (std::size_t i = 0; i < length; ++i) appendEscape(out, static_cast<std::uint8_t>(text[at + i]));
    if (length == 0) return false;
    // Stops on the last byte because the caller's loop steps once more: the three bytes of U+202E
    // advance `at` by 2 here and 1 there.
    at += length - 1;
    return true;
}

}  // namespace

std::string escapeByteName(std::span<const std::uint8_t> name, const char* unrepresentableMessage, bool keepValidUtf8) {
    const bool keepHigh = keepValidUtf8 && core::isValidUtf8({reinterpret_cast<const char*>(name.data()), name.size()});
    std::string out;
    out.reserve(name.size());
    const std::string_view text(reinterpret_cast<const char*>(name.data()), name.size());
    for (std::size_t at = 0; at < name.size(); ++at) {
        // A kept control character (C1, bidirectional override) is escaped whole, like a C0 one.
        if (keepHigh && appendControlEscape(out, text, at)) continue;
        if (needsEscape(name[at], keepHigh)) {
            appendEscape(out, name[at]);
        } else {
            out += static_cast<char>(name[at]);
        }
    }
    // One character is enough, since the result then ends in a hex digit: "a.." becomes "a.%2E".
    if (!out.empty() && (out.back() == '.' || out.back() == ' ')) {
        const auto last = static_cast<std::uint8_t>(out.back());
        out.pop_back();
        appendEscape(out, last);
    }
    // Device names end up here: "con" becomes "%63on". A name that is too long comes here as well,
    // but growing it cannot help and the test below throws.
    if (!out.empty() && !fs::isSafeEntryName(out)) {
        std::string escaped;
        appendEscape(escaped, static_cast<std::uint8_t>(out.front()));
        out.replace(0, 1, escaped);
    }
    if (!fs::isSafeEntryName(out)) throw ToolError(unrepresentableMessage);
    return out;
}

std::string escapeDecodedName(std::string_view utf8, const char* unrepresentableMessage) {
    bool looksEscaped = false;
    for (std::size_t at = utf8.find('%'); at != std::string_view::npos && !looksEscaped; at = utf8.find('%', at + 1)) {
        // A lone '%' as in "100%" does not count, while "a%2Fb" does and is sent on to become
        // "a%252Fb".
        looksEscaped =
            at + 2 < utf8.size() && core::hexDigitValue(utf8[at + 1]) >= 0 && core::hexDigitValue(utf8[at + 2]) >= 0;
    }
    if (!looksEscaped && fs::isSafeEntryName(utf8)) return std::string(utf8);
    return escapeByteName({reinterpret_cast<const std::uint8_t*>(utf8.data()), utf8.size()}, unrepresentableMessage,
                          true);
}

std::string strayDirectoryLinkNote(std::string_view name, std::string_view shown) {
    return "the directory entry is named \"" + std::string(name) +
           "\" where no such link belongs (a damaged directory); listed as " + std::string(shown);
}

}  // namespace ovl::fs
