/*
 * Checks both directions of TOML string text: escape and quote write it, unescape reads it back
 * under a chosen set of rules. The reading tests go through run, which starts at offset 0 and
 * gathers the text, the fault and the offset where reading stopped. The round trip ties the two
 * halves together: what escape writes, in either digit case, must come back unchanged.
 */
#include "core/toml_escape.h"

#include <gtest/gtest.h>

#include <string>

namespace ovl::core::toml {
namespace {

// The manifest and the capture journal write upper-case \u digits.
TEST(TomlEscape, EscapesByteByByte) {
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"a\tb\nc\"d\\e", "a\\tb\\nc\\\"d\\\\e"},
        {"\r", "\\r"},
        {"\x1b", "\\u001B"},
        {"\x7f", "\\u007F"},
        {std::string("\0", 1), "\\u0000"},
        {"\x08\x0c\x1f", "\\u0008\\u000C\\u001F"},
        {"\xc3\xa9", "\xc3\xa9"},
        {"\xf0\x9f\x92\xbe", "\xf0\x9f\x92\xbe"},
        // Invalid UTF-8 would make the file invalid TOML: it becomes U+FFFD.
        {"a\xff"
         "b",
         "a\xef\xbf\xbd"
         "b"},
        {"\xc3", "\xef\xbf\xbd"},
    };
    for (const auto& c : cases) EXPECT_EQ(escape(c.in), c.out) << c.in;
    EXPECT_EQ(quote("x\"y"), "\"x\\\"y\"");
}

TEST(TomlEscape, QuotesControlBytesQuotesAndBackslashes) {
    // Empty text still gets its pair of quotes, so a key written with it has a value.
    const struct {
        std::string in;
        const char* out;
    } cases[] = {
        {"plain", "\"plain\""},
        {"", "\"\""},
        {"a\"b\\c\td\x01", "\"a\\\"b\\\\c\\td\\u0001\""},
        {"\n\r", "\"\\n\\r\""},
        {"\x7F", "\"\\u007F\""},
        {"\x1F\x0B", "\"\\u001F\\u000B\""},
        {std::string("\0", 1), "\"\\u0000\""},
        {"caf\xC3\xA9 \xE2\x82\xAC", "\"caf\xC3\xA9 \xE2\x82\xAC\""},  // UTF-8 unchanged
        {"bad\xFF", "\"bad\xEF\xBF\xBD\""},                            // invalid UTF-8 mended
    };
    for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.out) << c.in;
}

// "drive-health.toml" has always been written with lower-case \u digits.
TEST(TomlEscape, LowerCaseDigitsEscapeWhatTomlForbidsAndRepairInvalidText) {
    EXPECT_EQ(quote("a\tb\nc\rd\"e\\f", HexCase::lower), "\"a\\tb\\nc\\rd\\\"e\\\\f\"");
    EXPECT_EQ(quote(std::string("\x00\x1f\x7f", 3), HexCase::lower), "\"\\u0000\\u001f\\u007f\"");
    EXPECT_EQ(quote("caf\xc3\xa9 \xff", HexCase::lower), "\"caf\xc3\xa9 \xef\xbf\xbd\"");
}

struct Unescaped {
    std::string text;
    EscapeFault fault;
    // Where reading stopped: at the backslash of a faulty escape, at a refused raw control byte,
    // at the closing quote if the rules stop there, otherwise at the end of the text.
    std::size_t at;
};

Unescaped run(std::string_view text, const UnescapeRules& rules) {
    Unescaped result;
    result.at = 0;
    result.fault = unescape(text, result.at, rules, result.text);
    return result;
}

// With the defaults a bare quote is plain text, while \b and \U count as unknown escapes.
constexpr UnescapeRules kStrict{};
constexpr UnescapeRules kAsciiOnly{.refuseRawControl = true, .maxCode = 0x7F};
constexpr UnescapeRules kLenient{.lenient = true, .backspaceAndFormFeed = true, .maxCode = 0xFFFF};
// For a quoted key inside a longer line: the first unescaped quote ends the text, and eight-digit
// \U escapes are read.
constexpr UnescapeRules kKey{.backspaceAndFormFeed = true, .longUnicode = true, .stopAtQuote = true};

// Every text the escaper writes reads back to itself under each reader's rules (the strict
// journal rules take only ASCII escapes, which is all the escaper makes).
TEST(TomlEscape, EscapedTextUnescapesToTheSameBytes) {
    // The last text holds a real backslash. escape doubles it, so the reader takes the pair as one
    // backslash and leaves u0041 as letters instead of making an A.
    const std::string texts[] = {"",
                                 "plain",
                                 "quote \" backslash \\ tab \t",
                                 std::string("\0\x01\x1f\x7f", 4),
                                 "line\nfeed\rreturn",
                                 "caf\xc3\xa9 \xf0\x9f\x92\xbe",
                                 "\\u0041 is not an escape here"};
    for (const std::string& text : texts) {
        for (const HexCase digits : {HexCase::upper, HexCase::lower}) {
            const std::string escaped = escape(text, digits);
            for (const UnescapeRules& rules : {kStrict, kAsciiOnly, kLenient}) {
                const Unescaped back = run(escaped, rules);
                EXPECT_EQ(back.fault, EscapeFault::none) << escaped;
                EXPECT_EQ(back.text, text) << escaped;
                // Equal text is not enough: the reader must also have consumed the whole input.
                EXPECT_EQ(back.at, escaped.size());
            }
        }
    }
}

TEST(TomlEscape, StrictRulesStopAtTheFirstFault) {
    const struct {
        const char* text;
        UnescapeRules rules;
        EscapeFault fault;
        std::size_t at;
    } cases[] = {
        {"ab\\", kStrict, EscapeFault::trailingBackslash, 2},
        {"a\\x", kStrict, EscapeFault::unknownEscape, 1},
        {"\\b", kStrict, EscapeFault::unknownEscape, 0},
        {"\\U00000041", kStrict, EscapeFault::unknownEscape, 0},
        {"\\u004", kStrict, EscapeFault::shortUnicode, 0},
        {"\\u", kStrict, EscapeFault::shortUnicode, 0},
        {"\\u00G1", kStrict, EscapeFault::badHexDigit, 0},
        {"\\uD800", kStrict, EscapeFault::codeOutOfRange, 0},
        {"x\\u00e9", kAsciiOnly, EscapeFault::codeOutOfRange, 1},
        {"a\tb", kAsciiOnly, EscapeFault::rawControl, 1},
        {"\\U00110000", kKey, EscapeFault::codeOutOfRange, 0},
        {"\\U0000004", kKey, EscapeFault::shortUnicode, 0},
    };
    for (const auto& c : cases) {
        const Unescaped result = run(c.text, c.rules);
        EXPECT_EQ(result.fault, c.fault) << c.text;
        EXPECT_EQ(result.at, c.at) << c.text;
    }
}

TEST(TomlEscape, AcceptedEscapesGiveTheirCharacters) {
    const struct {
        const char* text;
        UnescapeRules rules;
        std::string result;
    } cases[] = {
        {"\\\"\\\\\\n\\r\\t", kStrict, "\"\\\n\r\t"},
        {"\\u00e9\\u20AC", kStrict, "\xc3\xa9\xe2\x82\xac"},
        {"\\u0000", kAsciiOnly, std::string("\0", 1)},
        {"\\b\\f", kLenient, "\b\f"},
        {"\\U0001F4BE", kKey, "\xf0\x9f\x92\xbe"},
        {"a\"b", kStrict, "a\"b"},  // a bare quote is text unless the rules stop there
    };
    for (const auto& c : cases) {
        const Unescaped result = run(c.text, c.rules);
        EXPECT_EQ(result.fault, EscapeFault::none) << c.text;
        EXPECT_EQ(result.text, c.result) << c.text;
    }
}

// The lenient reader keeps going: what it cannot read stays as written.
TEST(TomlEscape, LenientRulesKeepWhatTheyCannotRead) {
    const struct {
        const char* text;
        std::string result;
    } cases[] = {
        {"a\\", "a\\"},         {"\\q", "q"},         {"\\U00000041", "U00000041"},
        {"\\u12", "u12"},       {"\\u12G4", "u12G4"}, {"\\uD83D", "\xef\xbf\xbd"},
        {"\x01raw", "\x01raw"},
    };
    for (const auto& c : cases) {
        const Unescaped result = run(c.text, kLenient);
        EXPECT_EQ(result.fault, EscapeFault::none) << c.text;
        EXPECT_EQ(result.text, c.result) << c.text;
    }
}

TEST(TomlEscape, KeyRulesStopAtTheClosingQuote) {
    // The escaped quote at offset 2 is text; the bare one at 4 ends the read, and the offset stays
    // on it, not past it.
    const Unescaped result = run("a\\\"b\" = 1", kKey);
    EXPECT_EQ(result.fault, EscapeFault::none);
    EXPECT_EQ(result.text, "a\"b");
    EXPECT_EQ(result.at, 4u);
    // An escape is read through the quote that follows it: the quote is no hex digit.
    EXPECT_EQ(run("\\u12\" = 1", kKey).fault, EscapeFault::badHexDigit);
    // A missing closing quote is no fault here; only an offset equal to the text's length shows
    // it.
    const Unescaped open = run("abc", kKey);
    EXPECT_EQ(open.fault, EscapeFault::none);
    EXPECT_EQ(open.at, 3u);  // the caller sees no closing quote
}

}  // namespace
}  // namespace ovl::core::toml
