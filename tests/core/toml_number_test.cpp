/*
 * Checks four number readers over small tables of inputs. The two strict parsers answer with an
 * optional that is empty on refusal, the prefix scan reports sign, overflow and magnitude side by
 * side, and the hex decoder answers with a bool and fills the caller's buffer. Each row streams
 * its text into the expectation, so a failing row names itself.
 */
#include "core/toml_number.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>

namespace ovl::core::toml {
namespace {

TEST(TomlNumber, StrictDecimalTakesDigitsOnlyWithinTheLimit) {
    const struct {
        const char* text;
        // The limit is inclusive: with 255, the text 255 is taken and 256 is refused.
        std::uint64_t limit;
        std::optional<std::uint64_t> value;
    } cases[] = {
        {"0", UINT64_MAX, 0},
        {"007", UINT64_MAX, 7},
        {"18446744073709551615", UINT64_MAX, UINT64_MAX},
        {"18446744073709551616", UINT64_MAX, std::nullopt},
        {"99999999999999999999999", UINT64_MAX, std::nullopt},
        {"255", 255, 255},
        {"256", 255, std::nullopt},
        {"", UINT64_MAX, std::nullopt},
        {"+1", UINT64_MAX, std::nullopt},
        {"-1", UINT64_MAX, std::nullopt},
        {" 1", UINT64_MAX, std::nullopt},
        {"1 ", UINT64_MAX, std::nullopt},
        {"1x", UINT64_MAX, std::nullopt},
        {"0x10", UINT64_MAX, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parseDecimal(c.text, c.limit), c.value) << c.text;
}

TEST(TomlNumber, SignedDecimalCoversTheWholeRange) {
    const struct {
        const char* text;
        // The negative side reaches one further: 9223372036854775808 is accepted only behind a
        // minus sign, so a magnitude cannot be judged before the sign is known.
        std::optional<std::int64_t> value;
    } cases[] = {
        {"-0", 0},
        {"42", 42},
        {"-42", -42},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"-", std::nullopt},
        {"--1", std::nullopt},
        {"+1", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parseSignedDecimal(c.text), c.value) << c.text;
}

// Like strtoull: leading white space and one sign, digits up to the first other byte,
// overflow marked rather than refused.
TEST(TomlNumber, LenientPrefixReadsLikeTheCLibrary) {
    const struct {
        const char* text;
        bool negative;
        bool overflow;
        // On overflow the magnitude stays at the value before the digit that did not fit:
        // 1844674407370955161 followed by 6 would pass UINT64_MAX.
        std::uint64_t magnitude;
    } cases[] = {
        {"123", false, false, 123},
        {" \t\v\f\r\n12abc", false, false, 12},
        {"-5", true, false, 5},
        {"+5", false, false, 5},
        {"", false, false, 0},
        {"x1", false, false, 0},
        {"- 1", true, false, 0},
        {"18446744073709551615", false, false, UINT64_MAX},
        {"18446744073709551616", false, true, 1844674407370955161},
    };
    for (const auto& c : cases) {
        const DecimalPrefix d = scanDecimalPrefix(c.text);
        EXPECT_EQ(d.negative, c.negative) << c.text;
        EXPECT_EQ(d.overflow, c.overflow) << c.text;
        EXPECT_EQ(d.magnitude, c.magnitude) << c.text;
    }
}

TEST(TomlNumber, HexDecodesExactlyTheExpectedLength) {
    std::array<std::uint8_t, 3> bytes{};
    ASSERT_TRUE(decodeHex("0aFf10", bytes.data(), bytes.size()));
    EXPECT_EQ(bytes, (std::array<std::uint8_t, 3>{0x0A, 0xFF, 0x10}));
    // No digits for no bytes is a success.
    EXPECT_TRUE(decodeHex("", bytes.data(), 0));
    // Three bytes need exactly six hex digits, and white space or a 0x prefix is refused even when
    // the length is right.
    for (const char* bad : {"0aFf1", "0aFf100", "0aFg10", " aFf10", "0x0aFf"}) {
        EXPECT_FALSE(decodeHex(bad, bytes.data(), bytes.size())) << bad;
    }
}

}  // namespace
}  // namespace ovl::core::toml
