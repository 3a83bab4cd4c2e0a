/*
 * Reduces a fingerprint to bare lower-case hex digits in one pass, after trimming it and dropping
 * an algorithm prefix, and throws ToolError for anything else.
 */
#include "archive/certificate_fingerprint.h"

#include <array>

#include "base/tool_error.h"
#include "core/text.h"

namespace ovl::archive {
namespace {

bool isFingerprintSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Only `text` is lowered, so `prefix` must already be lower case to match.
bool startsWithLowered(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (core::lowerAsciiLetter(text[i]) != prefix[i]) return false;
    }
    return true;
}

}  // namespace

std::string normalizeFingerprint(std::string_view text) {
    text = core::trimWhiteSpace(text);

    constexpr std::array<std::string_view, 4> prefixes = {"sha1:", "sha-1:", "sha256:", "sha-256:"};
    for (std::string_view prefix : prefixes) {
        if (startsWithLowered(text, prefix)) {
            text.remove_prefix(prefix.size());
            // One prefix at most is removed: in "sha1:sha1:ab" the second 's' is refused below as
            // non-hexadecimal.
            break;
        }
    }

    std::string digits;
    digits.reserve(64);
    for (char c : text) {
        if (isFingerprintSpace(c) || c == ':' || c == '-') continue;
        if (core::hexDigitValue(c) < 0) throw ToolError("certificate fingerprint contains a non-hexadecimal character");
        digits.push_back(core::lowerAsciiLetter(c));
    }
    // Counted without separators, so "AB:cd-01" counts as 6 digits; empty input arrives here with
    // 0 and throws.
    if (digits.size() != 40 && digits.size() != 64) {
        throw ToolError("certificate fingerprint must contain 40 SHA-1 or 64 SHA-256 hexadecimal digits");
    }
    return digits;
}

}  // namespace ovl::archive
