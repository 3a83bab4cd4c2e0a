/*
 * Checks the helpers that read an option's value from the argument list, and the comparison of
 * option words. The index of the option word is passed by reference, and a successful read leaves
 * it on the value, so the caller's loop can go on from there. A failed read throws an error that
 * names the option.
 */
#include "commands/options.h"

#include <gtest/gtest.h>

#include "base/tool_error.h"
#include "test_support/error_text.h"

namespace ovl::commands {
namespace {

using test::errorOf;

TEST(ParseIntOption, AcceptsTheWholeSigned32BitRangeOnly) {
    // The rows sit on both sides of each limit: 2147483647 is accepted and 2147483648 is refused,
    // not wrapped. Leading zeros are plain decimal, so "007" is 7, and the longest row would
    // overflow even a 64-bit integer.
    struct Case {
        const char* value;
        bool ok;
        std::int32_t result;
    } cases[] = {
        {"0", true, 0},
        {"42", true, 42},
        {"-1", true, -1},
        {"2147483647", true, 2147483647},
        {"-2147483648", true, INT32_MIN},
        {"007", true, 7},
        {"2147483648", false, 0},
        {"-2147483649", false, 0},
        {"+1", false, 0},
        {" 1", false, 0},
        {"1 ", false, 0},
        {"", false, 0},
        {"-", false, 0},
        {"1e3", false, 0},
        {"99999999999999999999999", false, 0},
    };
    for (const auto& c : cases) {
        Args args{"ovl", "cmd", "--n", c.value};
        std::size_t i = 2;
        if (c.ok) {
            EXPECT_EQ(parseIntOption(i, args), c.result) << c.value;
            EXPECT_EQ(i, 3u);
        } else {
            // The refused text is quoted as typed, so for an empty value the message ends right
            // after the colon and space.
            EXPECT_EQ(errorOf([&] { parseIntOption(i, args); }), std::string("invalid integer for --n: ") + c.value);
        }
    }
}

TEST(ParseUnsignedOption, AcceptsDigitsUpToTheLargest64BitValue) {
    // The largest accepted value is 2 to the 64th minus 1, and one more is refused. "-1" must be
    // refused explicitly, since the C library's strtoull would turn it into that same largest
    // value.
    struct Case {
        const char* value;
        bool ok;
        std::uint64_t result;
    } cases[] = {
        {"0", true, 0},
        {"18446744073709551615", true, UINT64_MAX},
        {"18446744073709551616", false, 0},
        {"-1", false, 0},
        {"+1", false, 0},
        {"", false, 0},
        {"12a", false, 0},
    };
    for (const auto& c : cases) {
        Args args{"ovl", "cmd", "--n", c.value};
        std::size_t i = 2;
        if (c.ok) {
            EXPECT_EQ(parseUnsignedOption(i, args), c.result);
        } else {
            EXPECT_EQ(errorOf([&] { parseUnsignedOption(i, args); }),
                      std::string("invalid integer for --n: ") + c.value);
        }
    }
}

TEST(RequireOptionValue, NamesTheOptionWhenTheValueIsMissing) {
    Args args{"ovl", "cmd", "--out"};
    // One index passes through four failed reads and then a good one that ends at 3, so a failed
    // read must leave it on the option word.
    std::size_t i = 2;
    EXPECT_EQ(errorOf([&] { requireOptionValue(i, args); }), "missing value for --out");
    EXPECT_EQ(errorOf([&] { parseIntOption(i, args); }), "missing value for --out");
    EXPECT_EQ(errorOf([&] { parseUnsignedOption(i, args); }), "missing value for --out");
    EXPECT_EQ(errorOf([&] { requirePathOptionValue(i, args); }), "missing value for --out");
    Args ok{"ovl", "cmd", "--out", "/dir"};
    EXPECT_EQ(requirePathOptionValue(i, ok), std::filesystem::path("/dir"));
    EXPECT_EQ(i, 3u);
}

// Neither a prefix nor an attached "=1" matches, so a value has to be a word of its own.
TEST(ArgEquals, IsExactAndCaseSensitive) {
    EXPECT_TRUE(argEquals("--full", "--full"));
    EXPECT_FALSE(argEquals("--Full", "--full"));
    EXPECT_FALSE(argEquals("--ful", "--full"));
    EXPECT_FALSE(argEquals("--full=1", "--full"));
}

}  // namespace
}  // namespace ovl::commands
