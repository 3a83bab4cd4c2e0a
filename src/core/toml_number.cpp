/*
 * Reads decimal numbers and hexadecimal bytes. The two parse functions take the whole text or
 * nothing, the signed one removing the sign and leaving the magnitude to the unsigned one. The
 * prefix scan instead reads as far as it can and reports where it stopped.
 */
#include "core/toml_number.h"

#include <charconv>

#include "core/text.h"

namespace ovl::core::toml {
namespace {

bool isConversionSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

std::optional<std::uint64_t> parseDecimal(std::string_view digits, std::uint64_t limit) {
    std::uint64_t value = 0;
    const char* end = digits.data() + digits.size();
    const auto [stop, error] = std::from_chars(digits.data(), end, value);
    // from_chars stops at the first character that is no digit, so "12x" leaves `stop` short of
    // `end` and is refused.
    if (digits.empty() || error != std::errc() || stop != end || value > limit) return std::nullopt;
    return value;
}

std::optional<std::int64_t> parseSignedDecimal(std::string_view text) {
    const bool negative = !text.empty() && text.front() == '-';
    if (negative) text.remove_prefix(1);
    constexpr std::uint64_t kLargestNegative = std::uint64_t{1} << 63;
    // The negative range reaches one further: -9223372036854775808 is accepted, the same digits
    // without the sign are not. A lone "-" leaves no digits and fails.
    const auto magnitude = parseDecimal(text, negative ? kLargestNegative : kLargestNegative - 1);
    if (!magnitude) return std::nullopt;
    if (!negative) return static_cast<std::int64_t>(*magnitude);
    // Negated in unsigned arithmetic, so that the most negative value does not overflow.
    return static_cast<std::int64_t>(std::uint64_t{0} - *magnitude);
}

DecimalPrefix scanDecimalPrefix(std::string_view text) {
    DecimalPrefix result;
    std::size_t i = 0;
    while (i < text.size() && isConversionSpace(text[i])) ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        result.negative = text[i] == '-';
        ++i;
    }
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const auto digit = static_cast<std::uint64_t>(text[i] - '0');
        // Tested by division before multiplying, so nothing wraps: after 1844674407370955161 the
        // digit 5 still fits and 6 does not. The scan goes on after an overflow so that `end` lies
        // behind the last digit, but the magnitude is then no longer the number written.
        if (result.magnitude > (UINT64_MAX - digit) / 10) {
            result.overflow = true;
        } else {
            result.magnitude = result.magnitude * 10 + digit;
        }
    }
    result.end = i;
    return result;
}

bool decodeHex(std::string_view text, std::uint8_t* bytes, std::size_t count) {
    if (text.size() != count * 2) return false;
    for (std::size_t i = 0; i < count; ++i) {
        const int high = hexDigitValue(text[2 * i]);
        const int low = hexDigitValue(text[2 * i + 1]);
        // Bytes decoded before a bad digit are already stored, so after false the buffer may be
        // partly overwritten.
        if (high < 0 || low < 0) return false;
        bytes[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    return true;
}

}  // namespace ovl::core::toml
