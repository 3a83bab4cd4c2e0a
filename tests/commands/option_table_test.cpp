/*
 * Checks the option parser that works from a table, where each row ties an option word to a field
 * or a reader function and the kind of target decides how the value is read. parse runs an
 * argument list through the table into a fresh Sample, so no state passes from one case to the
 * next. Refusals are compared by their exact message through errorOf, where an empty string means
 * that nothing was thrown. The later tests cover single folder and file arguments, commands
 * without options, and positional arguments that stand ahead of the options.
 */
#include "commands/option_table.h"

#include <gtest/gtest.h>

#include "test_support/error_text.h"

namespace ovl::commands {
namespace {

using test::errorOf;

// Holds one field for each value form the table supports. The number starts at -1 and the path is
// optional, so an option that was not read can be told from one that was.
struct Sample {
    bool flag = false;
    std::string text;
    std::optional<std::filesystem::path> path;
    std::vector<std::string> repeated;
    std::int32_t number = -1;
    std::string converted;
    std::vector<std::filesystem::path> folders;
};

// The reader form gets the index by reference, and requireOptionValue moves it onto the value. The
// brackets prove that the value went through this function and was not stored directly.
void readConverted(std::size_t& i, const Args& args, Sample& sample) {
    sample.converted = "<" + requireOptionValue(i, args) + ">";
}

// The type of the member pointer selects the form, so only a folder needs a wrapper: without
// FolderValue, nothing in the type would say that its paths are to be brought to one form.
constexpr CommandOption<Sample> kSampleOptions[] = {
    {"--flag", &Sample::flag},
    {"--text", &Sample::text},
    {"--path", &Sample::path},
    {"--repeat", &Sample::repeated},
    {"--number", &Sample::number},
    {"--converted", &readConverted},
    {"--folder", FolderValue{&Sample::folders}},
};

Sample parse(const Args& args) {
    Sample sample;
    // Index 2 is the first word after the program and the command.
    parseCommandOptions(args, 2, kSampleOptions, sample);
    return sample;
}

TEST(CommandOptionTable, ReadsEveryValueFormFromItsWord) {
    // The word after an option is its value even when it starts with a dash, as -7 does here.
    // Repeated words add to a vector but replace a single string.
    const Sample s = parse({"ovl", "cmd", "--repeat", "a", "--text", "one", "--flag", "--path", "p/q", "--text", "two",
                            "--number", "-7", "--repeat", "b", "--converted", "c"});
    EXPECT_TRUE(s.flag);
    EXPECT_EQ(s.text, "two");  // a later value overrides an earlier one
    EXPECT_EQ(s.path, std::filesystem::path("p/q"));
    EXPECT_EQ(s.repeated, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(s.number, -7);
    EXPECT_EQ(s.converted, "<c>");
}

// A folder takes its one form however it was typed; a file keeps the text it was given.
TEST(CommandOptionTable, TakesAFolderInItsOneFormAndAFileAsGiven) {
    const Sample s = parse({"ovl", "cmd", "--folder", "/srv/a//", "--path", "/srv/file/", "--folder", "/srv/./b/."});
    EXPECT_EQ(s.folders, (std::vector<std::filesystem::path>{"/srv/a", "/srv/b"}));
    // Paths compare element by element, and a trailing slash counts as an empty last element, so
    // this check would notice if the slash were dropped.
    EXPECT_EQ(s.path, std::filesystem::path("/srv/file/"));
    EXPECT_EQ(errorOf([] { parse({"ovl", "cmd", "--folder"}); }), "missing value for --folder");
}

TEST(CommandOptionTable, RefusesWithTheCommandsMessages) {
    struct Case {
        // A flag takes no value, so "extra" after --flag is read as a word of its own and refused.
        Args args;
        const char* message;
    } cases[] = {
        {{"ovl", "cmd", "--other"}, "unknown argument: --other"},
        {{"ovl", "cmd", "--flag", "extra"}, "unknown argument: extra"},
        {{"ovl", "cmd", "--FLAG"}, "unknown argument: --FLAG"},  // words are exact
        {{"ovl", "cmd", "--text"}, "missing value for --text"},
        {{"ovl", "cmd", "--converted"}, "missing value for --converted"},
        {{"ovl", "cmd", "--number", "x"}, "invalid integer for --number: x"},
        // An empty path names nothing, least of all the working folder.
        {{"ovl", "cmd", "--path", ""}, "the value of --path is empty; it must name a path"},
        {{"ovl", "cmd", "--folder", ""},
         "the value of --folder is empty; it must name a folder (\".\" is the working folder)"},
    };
    for (const Case& c : cases) EXPECT_EQ(errorOf([&] { parse(c.args); }), c.message) << c.message;
}

TEST(FolderArgument, TakesAFolderInItsOneFormAndRefusesAnEmptyOne) {
    EXPECT_EQ(folderArgument("./dir//"), std::filesystem::path("dir"));
    EXPECT_EQ(errorOf([] { folderArgument(""); }),
              "a folder argument is empty; it must name a folder (\".\" is the working folder)");
}

TEST(FileArgument, TakesAFileAsTypedAndRefusesAnEmptyOne) {
    // The leading dot is an element of its own in a path comparison, so "./out.img" differs from
    // "out.img" and the check proves that the text was kept.
    EXPECT_EQ(fileArgument("./out.img"), std::filesystem::path("./out.img"));
    EXPECT_EQ(errorOf([] { fileArgument(""); }), "a file argument is empty; it must name a file");
}

TEST(CommandOptionTable, ACommandWithoutOptionsRefusesTheFirstArgumentPastItsPositionals) {
    // The number is the index where the positionals end: with 3, "dir" at index 2 is left alone
    // and the word at index 3 is the first refused. With 4, both "a" and "b" pass and "c" is
    // named.
    EXPECT_EQ(errorOf([] { parseNoOptions({"ovl", "cmd", "dir"}, 3); }), "");
    EXPECT_EQ(errorOf([] { parseNoOptions({"ovl", "cmd", "dir", "--flag", "x"}, 3); }), "unknown argument: --flag");
    EXPECT_EQ(errorOf([] { parseNoOptions({"ovl", "cmd", "a", "b", "c"}, 4); }), "unknown argument: c");
}

// An option word where a folder or file belongs is never taken for one: the command's own word
// means the positional argument is missing, any other is unknown.
TEST(CommandOptionTable, AnOptionWordIsNoPositionalArgument) {
    constexpr const char* kMissing = "cmd requires <dir> and <out>";
    // The command's own option in their place: the hint says where its options go.
    const std::string kFlagFirst = std::string(kMissing) + "; options such as --flag go after them";
    const std::string kTextFirst = std::string(kMissing) + "; options such as --text go after them";
    // Here 2 is the number of positionals to expect, not an index as in parse.
    const auto two = [](const Args& args) {
        Sample sample;
        parsePositionalsAndOptions(args, 2, kSampleOptions, kMissing, sample);
        return sample;
    };
    // The outcome depends on which word stands in a positional's place. In "dir --text out" the
    // second place holds a known option, so the message says that something is missing and adds
    // the hint; --bogus in either place is reported as unknown. Once both places are filled,
    // further words go through the ordinary option rules.
    struct Case {
        Args args;
        std::string message;  // empty: accepted
    } cases[] = {
        {{"ovl", "cmd", "dir", "out", "--flag"}, ""},
        {{"ovl", "cmd", "-", "-x"}, ""},  // one dash is no option word
        {{"ovl", "cmd"}, kMissing},
        {{"ovl", "cmd", "dir"}, kMissing},
        {{"ovl", "cmd", "--flag"}, kFlagFirst},
        {{"ovl", "cmd", "dir", "--text", "out"}, kTextFirst},
        {{"ovl", "cmd", "--bogus", "out"}, "unknown argument: --bogus"},
        {{"ovl", "cmd", "dir", "--bogus"}, "unknown argument: --bogus"},
        {{"ovl", "cmd", "dir", "out", "--bogus"}, "unknown argument: --bogus"},
        {{"ovl", "cmd", "dir", "out", "more"}, "unknown argument: more"},
    };
    for (const Case& c : cases) EXPECT_EQ(errorOf([&] { two(c.args); }), c.message) << testing::PrintToString(c.args);
    EXPECT_TRUE(two({"ovl", "cmd", "dir", "out", "--flag"}).flag);

    constexpr const char* kOne = "cmd requires an archive directory";
    // This helper is given no option table, so each option word is unknown wherever it stands, and
    // --volume is named rather than its value.
    struct OneCase {
        Args args;
        const char* message;
    } one[] = {
        {{"ovl", "cmd", "dir"}, ""},
        {{"ovl", "cmd"}, kOne},
        {{"ovl", "cmd", "--bogus"}, "unknown argument: --bogus"},
        {{"ovl", "cmd", "dir", "--volume", "1"}, "unknown argument: --volume"},
        {{"ovl", "cmd", "--volume", "dir"}, "unknown argument: --volume"},
        {{"ovl", "cmd", "a", "b"}, kOne},  // a second folder: the command takes exactly one
    };
    for (const OneCase& c : one) {
        EXPECT_EQ(errorOf([&] { requireOneArchiveFolder(c.args, kOne); }), c.message) << testing::PrintToString(c.args);
    }
    // Parsing positionals alone refuses an option word in the same way.
    EXPECT_EQ(errorOf([] { parsePositionals({"ovl", "cmd", "--x"}, 1, kOne); }), "unknown argument: --x");
}

}  // namespace
}  // namespace ovl::commands
