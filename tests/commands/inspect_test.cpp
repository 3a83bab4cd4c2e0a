/*
 * Checks how the inspect command reads its options and how it writes its report file. The option
 * tests compare error texts and parsed fields without opening a drive. The report tests use
 * temporary folders and turn on the last argument of writeInspectReport, which tells whether the
 * user chose the name. A default name is replaced by a new file, while a user's own file is
 * overwritten and a link at that name is refused.
 */
#include "commands/inspect.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "test_support/error_text.h"
#include "test_support/file_contents.h"
#include "test_support/temp_dir.h"

namespace ovl::commands {
namespace {

// Puts the program and command words in front, so each row below lists only its options.
Args command(std::initializer_list<std::string> options) {
    Args args = {"ostrandvale-cli", "inspect"};
    args.insert(args.end(), options);
    return args;
}

TEST(InspectOptions, NeedADriveAndKnownWords) {
    // A negative drive number gets the same answer as no drive at all. The other rows name a drive
    // first, so that the later fault is the one reported.
    const std::pair<Args, std::string> refused[] = {
        {command({}), "inspect requires --drive N"},
        {command({"--tail"}), "inspect requires --drive N"},
        {command({"--drive", "-3"}), "inspect requires --drive N"},
        {command({"--drive", "1", "--out"}), "missing value for --out"},
        {command({"--drive", "1", "--spot-check", "many"}), "invalid integer for --spot-check: many"},
        {command({"--drive", "1", "--head"}), "unknown argument: --head"},
    };
    for (const auto& row : refused) {
        const auto& args = row.first;
        EXPECT_EQ(test::errorOf([&] { parseInspectOptions(args); }), row.second) << args.back();
    }
    // A number no drive has is well formed: the enumeration, not the parser, finds it absent.
    for (const char* number : {"64", "99", "1000064"}) {
        EXPECT_EQ(parseInspectOptions(command({"--drive", number})).drive, std::stoi(number));
    }
    // The options come in mixed order, and --drive is given twice: the later 1000002 replaces the
    // 5.
    const InspectOptions options = parseInspectOptions(
        command({"--spot-check", "8", "--tail", "--drive", "5", "--drive", "1000002", "--out", "r"}));
    EXPECT_EQ(options.drive, 1000002);
    EXPECT_EQ(options.spotCheck, 8);
    EXPECT_TRUE(options.tail);
    EXPECT_EQ(options.out, std::filesystem::path("r"));
    EXPECT_EQ(defaultInspectReportPath(7).filename(), "ostrandvale-cli-inspect-7.txt");
}

TEST(InspectReportFile, TheSharedFolderNameIsMadeAfreshAndNeverFollowed) {
    test::TempDir shared;
    test::TempDir elsewhere;
    const auto target = elsewhere.path() / "precious";
    std::ofstream(target) << "keep";
    const auto report = shared.path() / "ostrandvale-cli-inspect-3.txt";
    // The link stands where the report will go. Writing through it would overwrite the file in the
    // other folder.
    std::filesystem::create_symlink(target, report);

    writeInspectReport(report, "first report\n", false);
    // The link itself is gone and a regular file has taken its name, which is why the target still
    // reads keep.
    EXPECT_FALSE(std::filesystem::is_symlink(report));
    EXPECT_EQ(test::readFileText(report), "first report\n");
    EXPECT_EQ(test::readFileText(target), "keep");

    writeInspectReport(report, "second\n", false);  // an earlier report is replaced
    EXPECT_EQ(test::readFileText(report), "second\n");
}

TEST(InspectReportFile, AUserNamedFileIsTruncatedAndAMissingFolderFails) {
    test::TempDir dir;
    const auto named = dir.path() / "report.txt";
    // The earlier text is longer than the new report, so any part left uncut would show in the
    // comparison.
    std::ofstream(named) << "a much longer earlier text";
    writeInspectReport(named, "short\n", true);
    EXPECT_EQ(test::readFileText(named), "short\n");

    const auto missing = dir.path() / "no-such-folder" / "report.txt";
    // Both kinds of name fail with the same message, and neither creates the folder.
    for (const bool userNamed : {true, false}) {
        EXPECT_EQ(test::errorOf([&] { writeInspectReport(missing, "x", userNamed); }),
                  "failed to open inspect output file: " + missing.string());
    }
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "no-such-folder"));
}

// A link standing at the name the user gave is refused, whether it leads to a file or nowhere
// yet: nothing is written or cut through it.
TEST(InspectReportFile, ALinkAtAUserNamedFileIsRefusedAndNeverFollowed) {
    test::TempDir dir;
    const auto precious = dir.path() / "precious";
    std::ofstream(precious) << "keep";
    struct Case {
        const char* name;
        // The second target does not exist. Opening such a link for writing would normally create
        // the file it points to, so the test also looks for that file at the end.
        std::filesystem::path target;
    } cases[] = {{"to-file.txt", precious}, {"to-nothing.txt", dir.path() / "made-through-link"}};
    for (const Case& c : cases) {
        const auto named = dir.path() / c.name;
        std::filesystem::create_symlink(c.target, named);
        EXPECT_EQ(test::errorOf([&] { writeInspectReport(named, "report\n", true); }),
                  "failed to open inspect output file: " + named.string() +
                      ": a symbolic link stands at that name, and it is never followed");
        // The refusal leaves the user's link in place, unlike the default name, where a link is
        // replaced.
        EXPECT_TRUE(std::filesystem::is_symlink(named));
    }
    EXPECT_EQ(test::readFileText(precious), "keep");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "made-through-link"));
}

}  // namespace
}  // namespace ovl::commands
