/*
 * Exercises a table that ties TOML keys to struct fields, along with the line splitter and line
 * writer around it. kSample describes Sample once for both directions: render writes a Sample
 * through writeTable, and readBack splits text into lines and hands each assignment to a FieldSet.
 * The FieldSet has a ValueReader convert the value and stores the result in the Sample it was made
 * for. The last tests check splitLine, forEachLine and LineWriter on their own.
 */
#include "core/toml_field_table.h"

#include <gtest/gtest.h>

#include <charconv>
#include <optional>
#include <string>

#include "base/tool_error.h"
#include "core/toml_line.h"
#include "core/toml_line_writer.h"
#include "test_support/error_text.h"

namespace ovl::core::toml {
namespace {

enum class Colour { red, green };

struct Sample {
    std::string name;
    bool on = false;
    std::uint64_t big = 0;
    std::uint32_t small = 0;
    std::int32_t level = 0;
    std::optional<bool> known;
    Colour colour = Colour::red;
    std::string note;
    // Compares each field, so the round trip notices a key that is written but not read back.
    friend bool operator==(const Sample&, const Sample&) = default;
};

std::string colourName(const Sample& s) { return s.colour == Colour::red ? "red" : "green"; }
void setColour(Sample& s, std::string_view word) {
    // Checked before the assignment, so a bad word leaves the colour as it was.
    if (word != "red" && word != "green") throw ToolError("bad colour");
    s.colour = word == "red" ? Colour::red : Colour::green;
}
bool bigIsSet(const Sample& s) { return s.big != 0; }

// The order here is the order of the written lines and the order in which firstMissing looks for
// required keys. Being optional and being left out are separate: "on" may be missing when read but
// is written even when false, while "big", "known" and "note" are not written when zero, unset or
// empty. The 1000 on "small" is the limit handed to unsigned32.
const Field<Sample> kSample[] = {
    {"name", &Sample::name},
    optionalKey("on", &Sample::on),
    writtenWhen("big", &Sample::big, bigIsSet),
    {"small", &Sample::small, true, 1000},
    {"level", &Sample::level},
    {"known", &Sample::known},
    {"colour", Word<Sample>{colourName, setColour}},
    unlessEmpty("note", &Sample::note),
};

// A plain reader for the test: quoted text without escapes, decimal numbers, exact booleans.
class PlainValues : public ValueReader {
public:
    // Takes what lies between the first and the last quote. Without quotes the whole value is
    // kept: npos + 1 wraps to 0, so the value 1 with its leading blank is stored with that blank.
    std::string text(std::string_view value) const override {
        const std::string_view v = value.substr(value.find('"') + 1);
        return std::string(v.substr(0, v.rfind('"')));
    }
    bool boolean(std::string_view value, std::string_view key) const override {
        // splitLine cuts right at the equals sign, so a value still carries the blank that follows
        // it.
        if (value == " true") return true;
        if (value == " false") return false;
        throw ToolError("bad boolean " + std::string(key));
    }
    std::uint64_t unsigned64(std::string_view value) const override { return number<std::uint64_t>(value); }
    std::uint32_t unsigned32(std::string_view value, std::string_view key, std::uint32_t limit) const override {
        const auto v = number<std::uint32_t>(value);
        if (v > limit) throw ToolError("out of range " + std::string(key));
        return v;
    }
    std::int32_t signed32(std::string_view value, std::string_view) const override {
        return number<std::int32_t>(value);
    }

private:
    template <class T>
    static T number(std::string_view value) {
        T v{};
        // The + 1 steps over the blank after the equals sign, which from_chars would not skip. The
        // value must therefore hold at least one character.
        std::from_chars(value.data() + 1, value.data() + value.size(), v);
        return v;
    }
};

std::string render(const Sample& s) {
    LineWriter w;
    writeTable(w, "[sample]", kSample, s);
    return w.take();
}

Sample readBack(std::string_view text) {
    Sample s;
    // The set writes straight into s, so s must outlive it.
    FieldSet fields = fieldSet(kSample, s);
    const PlainValues values;
    forEachLine(text, [&](std::string_view line, std::size_t) {
        // The key part still ends in the blank before the equals sign: "name = ..." gives "name ",
        // so one character is cut off below. This fits the writer's own spacing, not text with
        // other spacing.
        const LineParts parts = splitLine(line);
        if (parts.kind == LineParts::Kind::assignment)
            fields.assign(parts.key.substr(0, parts.key.size() - 1), parts.value, values);
    });
    return s;
}

TEST(TomlFieldTable, WritesKeysInTheirOrderAndReadsThemBack) {
    Sample s;
    s.name = "disk \"one\"";
    s.on = true;
    s.big = 18446744073709551615ull;
    s.small = 1000;
    s.level = -7;
    s.known = false;
    s.colour = Colour::green;
    s.note = "n";
    const std::string text = render(s);
    // writeTable ends the table with an empty line, hence the two line feeds at the end.
    EXPECT_EQ(text,
              "[sample]\nname = \"disk \\\"one\\\"\"\non = true\nbig = 18446744073709551615\nsmall = 1000\n"
              "level = -7\nknown = false\ncolour = \"green\"\nnote = \"n\"\n\n");
    s.name = "plain";  // the test's reader does not unescape
    EXPECT_EQ(readBack(render(s)), s);
}

TEST(TomlFieldTable, PresenceLeavesOutWhatItSays) {
    Sample s;  // big 0, known unset, note empty
    // A default value alone does not drop a key: "on", "small" and "level" are still written.
    EXPECT_EQ(render(s), "[sample]\nname = \"\"\non = false\nsmall = 0\nlevel = 0\ncolour = \"red\"\n\n");
}

TEST(TomlFieldTable, StrictAndLenientAssignment) {
    Sample s;
    FieldSet fields = fieldSet(kSample, s);
    const PlainValues values;
    EXPECT_EQ(fields.firstMissing(), "name");
    EXPECT_EQ(fields.assign("name", " \"a\"", values), FieldSet::Outcome::stored);
    EXPECT_EQ(fields.assign("name", " \"b\"", values), FieldSet::Outcome::duplicate);
    EXPECT_EQ(s.name, "a");  // a refused repeat stores nothing
    EXPECT_EQ(fields.assign("name", " \"b\"", values, false), FieldSet::Outcome::stored);
    EXPECT_EQ(s.name, "b");  // a lenient reader takes the later value
    EXPECT_EQ(fields.assign("nope", " 1", values), FieldSet::Outcome::unknown);
    // Required keys are missing in their order; optional ones never are.
    EXPECT_EQ(fields.firstMissing(), "small");
    // The unquoted 1 for "note" works only because PlainValues::text accepts a value without
    // quotes.
    for (const char* key : {"big", "small", "level", "known", "colour", "note"}) {
        fields.assign(key,
                      key == std::string("colour")  ? " \"red\""
                      : key == std::string("known") ? " true"
                                                    : " 1",
                      values);
    }
    EXPECT_EQ(fields.firstMissing(), "");
    EXPECT_EQ(s.known, true);
}

TEST(TomlFieldTable, ConversionsThrowTheReadersMessages) {
    Sample s;
    FieldSet fields = fieldSet(kSample, s);
    const PlainValues values;
    // The first two messages come from the reader, the third from setColour; assign lets both
    // kinds through unchanged.
    EXPECT_EQ(test::errorOf([&] { fields.assign("small", " 1001", values); }), "out of range small");
    EXPECT_EQ(test::errorOf([&] { fields.assign("on", " yes", values); }), "bad boolean on");
    EXPECT_EQ(test::errorOf([&] { fields.assign("colour", " \"blue\"", values); }), "bad colour");
}

TEST(TomlLine, SplitsWhatATrimmedLineIs) {
    // The first character decides before an equals sign is looked for, so "# a = b" is blank and
    // "[[x]] = 1" a header. Otherwise the first equals sign splits the line and the blanks on both
    // sides stay: "a = b = c" gives "a " and " b = c".
    const struct {
        const char* line;
        LineParts::Kind kind;
        const char* key;
        const char* value;
    } cases[] = {
        {"", LineParts::Kind::blank, "", ""},
        {"# a = b", LineParts::Kind::blank, "", ""},
        {"[table]", LineParts::Kind::header, "", ""},
        {"[[x]] = 1", LineParts::Kind::header, "", ""},
        {"a = b = c", LineParts::Kind::assignment, "a ", " b = c"},
        {"=", LineParts::Kind::assignment, "", ""},
        {"just words", LineParts::Kind::noEquals, "", ""},
    };
    for (const auto& c : cases) {
        const LineParts parts = splitLine(c.line);
        EXPECT_EQ(parts.kind, c.kind) << c.line;
        EXPECT_EQ(parts.key, c.key) << c.line;
        EXPECT_EQ(parts.value, c.value) << c.line;
    }
}

TEST(TomlLine, VisitsEveryLineWithItsNumber) {
    std::vector<std::pair<std::string, std::size_t>> seen;
    // Only the line feed is removed; the carriage return stays for the caller to trim.
    forEachLine("a\r\n\nb", [&](std::string_view line, std::size_t n) { seen.emplace_back(line, n); });
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::size_t>>{{"a\r", 1}, {"", 2}, {"b", 3}}));
    seen.clear();
    // What follows the last line feed counts as a line even when empty, so "x\n" has two.
    forEachLine("x\n", [&](std::string_view line, std::size_t n) { seen.emplace_back(line, n); });
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::size_t>>{{"x", 1}, {"", 2}}));
}

TEST(TomlLineWriter, WritesEachFormOnItsOwnLine) {
    LineWriter upper;
    upper.line("# c");
    upper.string("s", "\x01");
    upper.unsignedNumber("u", 18446744073709551615ull);
    upper.signedNumber("i", -2147483648ll);
    upper.boolean("b", false);
    // raw adds no quotes or escapes, so the caller must pass a finished TOML value.
    upper.raw("r", "[1, 2]");
    upper.empty();
    EXPECT_EQ(upper.take(),
              "# c\ns = \"\\u0001\"\nu = 18446744073709551615\ni = -2147483648\nb = false\nr = [1, 2]\n\n");
    // The digit case belongs to the writer, not to the single call.
    LineWriter lower(HexCase::lower);
    lower.string("s", "\x1f");
    EXPECT_EQ(lower.take(), "s = \"\\u001f\"\n");
}

}  // namespace
}  // namespace ovl::core::toml
