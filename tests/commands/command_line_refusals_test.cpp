// What the commands answer a new user's mistakes with: a folder that is no archive, an option
// word where the archive folder belongs, an unknown option, an option without the one it needs.
// Each is refused before anything is read or written, in the same words whatever the command.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "commands/command_table.h"
#include "commands/elevation_exemptions.h"
#include "test_support/archive_tree.h"
#include "test_support/error_text.h"
#include "test_support/temp_dir.h"

namespace ovl::commands {
namespace {

using test::errorOf;

int runCommand(const Args& args) {
    const CommandRecord* record = findCommandRecord(args.at(1));
    if (record == nullptr || !record->handler) throw std::logic_error("no command " + args.at(1));
    return record->handler(args);
}

TEST(CommandLineRefusals, AFolderThatIsNoArchiveIsNamedInTheSharedWords) {
    test::TempDir root;
    const std::filesystem::path missing = root.path() / "missing";
    const std::filesystem::path file = root.path() / "plain-file";
    test::writeText(file, "not an archive\n");
    const std::filesystem::path empty = root.path() / "empty";
    std::filesystem::create_directories(empty);
    const std::string bag = (root.path() / "bag").string();
    const std::string html = (root.path() / "report.html").string();
    constexpr const char* kFingerprint = "0123456789abcdef0123456789abcdef01234567";

    // Each command line with the folder in the place of "@".
    struct Command {
        const char* name;
        Args args;
        std::function<void(const Args&)> run;
    };
    const auto handler = [](const Args& args) { runCommand(args); };
    const Command commands[] = {
        {"sign", {"ovl", "sign", "@", "--cert", kFingerprint}, handler},
        {"signature", {"ovl", "signature", "@"}, handler},
        {"report", {"ovl", "report", "@", "--out", html}, handler},
        {"export-bag", {"ovl", "export-bag", "@", bag}, handler},
        {"repair", {"ovl", "repair", "@"}, handler},
        {"resume", {"ovl", "resume", "@"}, handler},
        {"mount", {"ovl", "mount", "@"}, handler},
        // The dispatcher's check before rights are asked for.
        {"mount before rights", {"ovl", "mount", "@"}, mountPrecheck},
    };
    const auto shown = [](const std::filesystem::path& p) { return p.string(); };
    const auto emptyRefusal = [&](const std::string& name) -> std::string {
        // resume looks for its journal, in the journal reader's own words.
        if (name == "resume") {
            return "failed to inspect capture journal: " + shown(empty / "capture-state.toml") +
                   ": No such file or directory";
        }
        // report and export-bag read only what a finished capture writes last.
        if (name == "report" || name == "export-bag")
            return "not a completed archive (no manifest.toml): " + shown(empty);
        return "not an archive directory (no manifest.toml): " + shown(empty);
    };
    for (const Command& command : commands) {
        struct Case {
            std::filesystem::path folder;
            std::string message;
        } cases[] = {
            {missing, "archive directory not found: " + shown(missing)},
            {missing / "below", "archive directory not found: " + shown(missing / "below")},
            {file, "not an archive directory (not a folder): " + shown(file)},
            {empty, emptyRefusal(command.name)},
        };
        for (const Case& c : cases) {
            Args args = command.args;
            for (std::string& word : args) {
                if (word == "@") word = shown(c.folder);
            }
            EXPECT_EQ(errorOf([&] { command.run(args); }), c.message) << command.name;
        }
    }
    // Nothing was made anywhere: no bag, no report, no lock or journal in the empty folder.
    EXPECT_FALSE(std::filesystem::exists(bag));
    EXPECT_FALSE(std::filesystem::exists(html));
    EXPECT_TRUE(std::filesystem::is_empty(empty));
}

TEST(CommandLineRefusals, EveryCommandNamesAnUnknownOptionOrWhatIsMissing) {
    test::TempDir root;
    const std::string a = (root.path() / "archive").string();
    const std::string out = (root.path() / "out").string();
    struct Case {
        Args args;
        const char* message;
    } cases[] = {
        // Whichever option named the source, the destination is missing with one text.
        {{"ovl", "archive", "--from-image", "disk.img"}, "--out is required when using --drive"},
        {{"ovl", "archive", "--drive", "3"}, "--out is required when using --drive"},
        {{"ovl", "archive", "--drive", "3", "--from-image", "disk.img"}, "--out is required when using --drive"},
        // An option that needs another.
        {{"ovl", "verify", a, "--algorithm", "sha1"}, "--algorithm requires --hash-list"},
        {{"ovl", "verify", a, "--full", "--algorithm", "md5", "--history", out}, "--algorithm requires --hash-list"},
        // Unknown options after the folder of a command that takes exactly one.
        {{"ovl", "catalog-files", a, "--volume", "1"}, "unknown argument: --volume"},
        {{"ovl", "index-image", a, "--full"}, "unknown argument: --full"},
        {{"ovl", "list-files", a, "--volume", "1"}, "unknown argument: --volume"},
        {{"ovl", "list-files", a, "b"}, "list-files requires an archive directory"},
        {{"ovl", "catalog-files", a, "b"}, "catalog-files and index-image require one archive directory"},
        // An unknown option word where the folder belongs.
        {{"ovl", "list-files", "--bogus"}, "unknown argument: --bogus"},
        {{"ovl", "catalog-files", "--bogus"}, "unknown argument: --bogus"},
        {{"ovl", "info", "--bogus"}, "unknown argument: --bogus"},
        {{"ovl", "verify", "--bogus"}, "unknown argument: --bogus"},
        {{"ovl", "export-bag", "--bogus", out}, "unknown argument: --bogus"},
        {{"ovl", "export-bag", a, "--bogus"}, "unknown argument: --bogus"},
        {{"ovl", "index-files", "--bogus", out}, "unknown argument: --bogus"},
        {{"ovl", "unmount", "--bogus"}, "unknown argument: --bogus"},
        // The command's own option where the folder belongs: the folder is missing.
        {{"ovl", "verify", "--full"}, "verify requires an archive directory; options such as --full go after it"},
        {{"ovl", "health", "--full", a}, "health requires an archive directory; options such as --full go after it"},
        {{"ovl", "sign", "--cert", "ab"}, "sign requires an archive directory; options such as --cert go after it"},
        {{"ovl", "signature", "--require"},
         "signature requires an archive directory; options such as --require go after it"},
        {{"ovl", "report", "--out", out}, "report requires an archive directory; options such as --out go after it"},
        {{"ovl", "repair", "--skip-verify"},
         "repair requires an archive directory; options such as --skip-verify go after it"},
        {{"ovl", "resume", "--drive", "1"},
         "resume requires an incomplete archive directory; options such as --drive go after it"},
        {{"ovl", "mount", "--salvage"}, "mount requires an archive directory; options such as --salvage go after it"},
        {{"ovl", "browse", "--volume", "1"}, "browse requires <archive-dir>; options such as --volume go after it"},
        {{"ovl", "extract", a, "--salvage"},
         "extract requires <archive-dir> and <output.img>; options such as --salvage go after them"},
        {{"ovl", "extract-files", a, "--volume", "1", "--path", "/"},
         "extract-files requires <archive-dir> <new-output-dir> --volume N --path <file-or-folder>; options such as "
         "--volume go after them"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(errorOf([&] { runCommand(c.args); }), c.message) << testing::PrintToString(c.args);
    }
    // The dispatcher's checks before rights are asked for say the same.
    EXPECT_EQ(errorOf([] {
                  archivePrecheck({"ovl", "archive", "--from-image", "disk.img"});
              }),
              "--out is required when using --drive");
    // A map describes an imported image; beside a drive (or before one is chosen) it is ignored,
    // not refused.
    EXPECT_NO_THROW(archivePrecheck({"ovl", "archive", "--drive", "3", "--map", "disk.map", "--out", out}));
    EXPECT_NO_THROW(archivePrecheck({"ovl", "archive", "--map", "disk.map"}));
    EXPECT_EQ(errorOf([] {
                  mountPrecheck({"ovl", "mount", "--temp", "t"});
              }),
              "mount requires an archive directory; options such as --temp go after it");
    EXPECT_TRUE(std::filesystem::is_empty(root.path()));
}

}  // namespace
}  // namespace ovl::commands
