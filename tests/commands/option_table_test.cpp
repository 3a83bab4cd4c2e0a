#include "commands/option_table.h"

#include <gtest/gtest.h>

#include "test_support/error_text.h"

namespace ovl::commands {
namespace {

using test::errorOf;

struct Sample {
    bool flag = false;
    std::string text;
    std::optional<std::filesystem::path> path;
    std::vector<std::string> repeated;
    std::int32_t number = -1;
    std::string converted;
};

void readConverted(std::size_t& i, const Args& args, Sample& sample) {
    sample.converted = "<" + requireOptionValue(i, args) + ">";
}

constexpr CommandOption<Sample> kSampleOptions[] = {
    {"--flag", &Sample::flag},       {"--text", &Sample::text},     {"--path", &Sample::path},
    {"--repeat", &Sample::repeated}, {"--number", &Sample::number}, {"--converted", &readConverted},
};

Sample parse(const Args& args) {
    Sample sample;
    parseCommandOptions(args, 2, kSampleOptions, sample);
    return sample;
}

TEST(CommandOptionTable, ReadsEveryValueFormFromItsWord) {
    const Sample s = parse({"ovl", "cmd", "--repeat", "a", "--text", "one", "--flag", "--path", "p/q", "--text", "two",
                            "--number", "-7", "--repeat", "b", "--converted", "c"});
    EXPECT_TRUE(s.flag);
    EXPECT_EQ(s.text, "two");  // a later value overrides an earlier one
    EXPECT_EQ(s.path, std::filesystem::path("p/q"));
    EXPECT_EQ(s.repeated, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(s.number, -7);
    EXPECT_EQ(s.converted, "<c>");
}

TEST(CommandOptionTable, RefusesWithTheCommandsMessages) {
    struct Case {
        Args args;
        const char* message;
    } cases[] = {
        {{"ovl", "cmd", "--other"}, "unknown argument: --other"},
        {{"ovl", "cmd", "--flag", "extra"}, "unknown argument: extra"},
        {{"ovl", "cmd", "--FLAG"}, "unknown argument: --FLAG"},  // words are exact
        {{"ovl", "cmd", "--text"}, "missing value for --text"},
        {{"ovl", "cmd", "--converted"}, "missing value for --converted"},
        {{"ovl", "cmd", "--number", "x"}, "invalid integer for --number: x"},
    };
    for (const Case& c : cases) EXPECT_EQ(errorOf([&] { parse(c.args); }), c.message) << c.message;
}

TEST(CommandOptionTable, ACommandWithoutOptionsRefusesTheFirstArgumentPastItsPositionals) {
    EXPECT_EQ(errorOf([] { parseNoOptions({"ovl", "cmd", "dir"}, 3); }), "");
    EXPECT_EQ(errorOf([] { parseNoOptions({"ovl", "cmd", "dir", "--flag", "x"}, 3); }), "unknown argument: --flag");
    EXPECT_EQ(errorOf([] { parseNoOptions({"ovl", "cmd", "a", "b", "c"}, 4); }), "unknown argument: c");
}

}  // namespace
}  // namespace ovl::commands
