/*
 * Runs a table of texts through appendJsonEscaped and jsonQuoted and compares each result with two
 * expected spellings, one for each way of writing control bytes. The appending calls start from a
 * string that already holds x, so losing earlier content would fail the test. The quoting calls
 * must give the same escapes between double quotes.
 */
#include "core/json_escape.h"

#include <gtest/gtest.h>

#include <string>

namespace ovl::core {
namespace {

// Each text in both forms of control bytes: the short escapes of events and the health history,
// and the \u00xx of every control byte in the extraction report.
TEST(JsonEscape, EscapesQuotesBackslashesAndControlBytesAndRepairsInvalidText) {
    // Texts with a NUL byte carry an explicit length, since a plain literal would end there. Each
    // invalid byte becomes one U+FFFD (ef bf bd), so c0 80 gives two.
    struct Case {
        std::string in;
        std::string shortForms;
        std::string unicodeForms;
    } cases[] = {
        {"", "", ""},
        {"plain", "plain", "plain"},
        {"a\"b", "a\\\"b", "a\\\"b"},
        {"a\\b", "a\\\\b", "a\\\\b"},
        {"say \"hi\" back\\slash", "say \\\"hi\\\" back\\\\slash", "say \\\"hi\\\" back\\\\slash"},
        {"\b\t\n\f\r", "\\b\\t\\n\\f\\r", "\\u0008\\u0009\\u000a\\u000c\\u000d"},
        {"tab\there", "tab\\there", "tab\\u0009here"},
        {std::string("\x00\x01\x1b\x1f", 4), "\\u0000\\u0001\\u001b\\u001f", "\\u0000\\u0001\\u001b\\u001f"},
        {std::string("nul\0x", 5), "nul\\u0000x", "nul\\u0000x"},
        {"/", "/", "/"},
        {"del\x7f", "del\x7f", "del\x7f"},
        {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},
        {"bad\xff", "bad\xef\xbf\xbd", "bad\xef\xbf\xbd"},
        {"\xc0\x80\n", "\xef\xbf\xbd\xef\xbf\xbd\\n", "\xef\xbf\xbd\xef\xbf\xbd\\u000a"},
    };
    for (const Case& c : cases) {
        std::string appended = "x";
        appendJsonEscaped(appended, c.in);
        EXPECT_EQ(appended, "x" + c.shortForms) << c.in;
        appended = "x";
        appendJsonEscaped(appended, c.in, JsonControls::unicodeEscapes);
        EXPECT_EQ(appended, "x" + c.unicodeForms) << c.in;
        EXPECT_EQ(jsonQuoted(c.in), "\"" + c.shortForms + "\"") << c.in;
        EXPECT_EQ(jsonQuoted(c.in, JsonControls::unicodeEscapes), "\"" + c.unicodeForms + "\"") << c.in;
    }
}

}  // namespace
}  // namespace ovl::core
