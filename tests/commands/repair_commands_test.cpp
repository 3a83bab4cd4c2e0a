// The repair and repair-set command lines, repair-set's closing count of the copies it checked
// and repaired, and its notification raised only when a copy could not be repaired.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "commands/repair.h"
#include "commands/repair_set.h"
#include "core/log.h"
#include "core/paths.h"
#include "integrity/notification.h"
#include "test_support/archive_tree.h"
#include "test_support/error_text.h"
#include "test_support/file_contents.h"
#include "test_support/temp_dir.h"
#include "test_support/test_archive.h"

namespace ovl::commands {
namespace {

namespace fs = std::filesystem;
using test::errorOf;

// The temporary folder exists but holds no archive, so the cases with a faultless command line get
// past parsing and fail on what the folder contains.
TEST(RepairCommands, CommandLineFaults) {
    test::TempDir temp;
    const std::string dir = core::pathToUtf8(temp.path());
    struct Case {
        Args args;
        std::string message;
    };
    // Faults in the words are reported ahead of faults in the folder: --Skip-Verify is refused
    // even though the same folder, given alone, fails for want of a manifest.
    const std::vector<Case> cases = {
        {{"ovl", "repair"}, "repair requires an archive directory"},
        {{"ovl", "repair", dir, "--replica"}, "missing value for --replica"},
        {{"ovl", "repair", dir, "--Skip-Verify"}, "unknown argument: --Skip-Verify"},
        {{"ovl", "repair", dir}, "not an archive directory (no manifest.toml): " + dir},
        {{"ovl", "repair-set"}, "repair-set requires at least one --root"},
        {{"ovl", "repair-set", "--root", dir, "--history"}, "missing value for --history"},
        {{"ovl", "repair-set", "--root", dir, "--notify=1"}, "unknown argument: --notify=1"},
        {{"ovl", "repair-set", "--root", dir}, "no readable archives found under the given roots"},
    };
    for (const Case& c : cases) {
        // The command word in each row picks the function under test.
        EXPECT_EQ(errorOf([&] { c.args[1] == "repair" ? cmdRepair(c.args) : cmdRepairSet(c.args); }), c.message);
    }
}

TEST(RepairCommands, NotificationOnlyWhenACopyFailed) {
    // The handler stands in for the desktop and keeps a reference to shown, so it has to be
    // removed before shown goes out of scope.
    std::vector<std::string> shown;
    integrity::setToastHandler([&shown](std::string_view title, std::string_view body) {
        shown.push_back(std::string(title) + ": " + std::string(body));
        return true;
    });
    test::TempDir temp;
    test::TestArchiveOptions options;
    options.rawSize = 1024 * 1024 + 99;
    const test::TestArchive a = test::buildTestArchive(temp.path() / "a", options);
    // A plain copy gives two copies of one archive under the same root, so the chunk names from
    // the first manifest hold for both.
    fs::copy(a.dir, temp.path() / "b", fs::copy_options::recursive);
    // The same arguments, with --notify, serve both runs, so only the outcome decides whether a
    // notification is raised.
    const Args args = {"ovl", "repair-set", "--root", core::pathToUtf8(temp.path()), "--skip-verify", "--notify"};
    EXPECT_EQ(cmdRepairSet(args), 0);
    EXPECT_TRUE(shown.empty());

    // A chunk missing from both copies, and no PAR2 set to rebuild it from.
    for (const char* copy : {"a", "b"}) {
        fs::remove(temp.path() / copy / a.manifest.chunks[0].filename);
        fs::remove(temp.path() / copy / (a.manifest.chunks[0].filename + ".par2"));
    }
    // The run goes on past the first failure: one notification counts both copies, and the exit
    // code is 2.
    EXPECT_EQ(cmdRepairSet(args), 2);
    EXPECT_EQ(shown, (std::vector<std::string>{"Ostrandvale: The scheduled repair could not repair 2 copies. Nothing "
                                               "was deleted. Open Ostrandvale to see which, and why."}));
    // With the handler gone, showToast reports false, which means that nothing was shown.
    integrity::setToastHandler(nullptr);
    EXPECT_FALSE(integrity::showToast("Ostrandvale", "x"));
}

// The last line of a set repair counts the archives, the copies whose pass succeeded and the
// copies that failed.
TEST(RepairCommands, SetRepairEndsWithItsCounts) {
    enum Damage { none, flipped, deleted, lost };  // lost: the chunk and its PAR2 set are gone
    struct Copy {
        const char* name;
        std::uint32_t seed;  // copies of one archive share it
        Damage damage;       // of the copy's first chunk
    };
    struct Case {
        const char* name;
        std::vector<Copy> copies;
        int exitCode;
        const char* summary;
    };
    // In the mixed row, seeds 7, 8 and 9 make three archives out of four copies. a1 has an intact
    // replica in a2, b1 has its PAR2 set, and c1 has neither, so three copies succeed and one
    // fails. That single failure is enough for exit code 2.
    const std::vector<Case> cases = {
        {"all ok",
         {{"a1", 7, none}, {"a2", 7, none}},
         0,
         "Set repair finished: 1 archive(s), 2 cop(y/ies) checked and repaired, 0 failed"},
        {"one rebuilt from PAR2",
         {{"a1", 7, flipped}},
         0,
         "Set repair finished: 1 archive(s), 1 cop(y/ies) checked and repaired, 0 failed"},
        {"one restored from a replica",
         {{"a1", 7, deleted}, {"a2", 7, none}},
         0,
         "Set repair finished: 1 archive(s), 2 cop(y/ies) checked and repaired, 0 failed"},
        {"mixed",
         {{"a1", 7, deleted}, {"a2", 7, none}, {"b1", 8, flipped}, {"c1", 9, lost}},
         2,
         "Set repair finished: 3 archive(s), 3 cop(y/ies) checked and repaired, 1 failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir temp;
        const fs::path root = temp.path() / "root";
        // Copies are built afresh and not copied, so the same seed has to yield the same archive;
        // the archive count in the summary rests on that.
        for (const Copy& copy : c.copies) {
            test::TestArchiveOptions options;
            options.seed = copy.seed;
            const test::TestArchive archive = test::buildTestArchive(root / copy.name, options);
            const fs::path chunk = archive.chunkPath(0);
            if (copy.damage == flipped) {
                std::vector<std::uint8_t> bytes = test::readFileBytes(chunk);
                // XOR with a value other than zero is sure to change the byte, while the file
                // keeps its length. The checked access throws if the chunk has 100 bytes or fewer.
                bytes.at(100) ^= 0xa5;
                test::writeBytes(chunk, bytes);
            }
            // A deleted chunk leaves its PAR2 set in place; only the lost case removes that as
            // well.
            if (copy.damage == deleted || copy.damage == lost) fs::remove(chunk);
            // The suffix is added to the text of the path, since the slash operator would make it
            // a separate path element.
            if (copy.damage == lost) fs::remove(core::pathFromUtf8(core::pathToUtf8(chunk) + ".par2"));
        }
        std::vector<core::HeldLogLine> lines;
        int code = -1;
        {
            // Lines are collected for as long as this object lives. The inner block ends the hold
            // before the checks run, and the vector is declared outside so that it outlives the
            // hold.
            const core::HoldLogLines hold(lines);
            code = cmdRepairSet({"ovl", "repair-set", "--root", core::pathToUtf8(root), "--skip-verify"});
        }
        EXPECT_EQ(code, c.exitCode);
        // A fatal check, because calling back on an empty vector is undefined.
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back().message, c.summary);
    }
}

// With no archive it can read, a set repair names each archive it found with the reason it
// skipped it, as its warnings do.
TEST(RepairCommands, SetRepairOfNoReadableArchiveNamesWhyEachWasSkipped) {
    test::TempDir temp;
    const fs::path root = temp.path() / "root";
    const test::TestArchive first = test::buildTestArchive(root / "a1");
    // The two archives fail in different ways: this manifest can be read but does not hold valid
    // content, while the second is not a regular file at all.
    test::writeText(first.dir / "manifest.toml", "not a manifest\n");
    const test::TestArchive second = test::buildTestArchive(root / "a2");
    // The regular file has to go first, as mkfifo fails on a path that already exists.
    fs::remove(second.dir / "manifest.toml");
    // An ordinary open of a FIFO for reading waits for a writer, and there is none here, so a
    // command that opened the manifest that way would hang instead of giving a reason.
    ASSERT_EQ(::mkfifo((second.dir / "manifest.toml").c_str(), 0600), 0);
    // The messages show resolved paths, and the temporary folder may be reached through a symbolic
    // link, so the expected text is built from the canonical form.
    const std::string a1 = core::pathToUtf8(fs::canonical(first.dir));
    const std::string a2 = core::pathToUtf8(fs::canonical(second.dir));
    const auto repairSet = [&root] { cmdRepairSet({"ovl", "repair-set", "--root", core::pathToUtf8(root)}); };
    EXPECT_EQ(errorOf(repairSet),
              "no readable archives found under the given roots; skipped " + a1 + ": invalid manifest.toml in " + a1 +
                  ": archive raw image SHA-256 must be exactly 64 hexadecimal characters; skipped " + a2 +
                  ": archive member is not a regular file: " + a2 + "/manifest.toml");
}

// A history that cannot be appended to, or one inside a copy, is refused before any copy is
// touched: a record lost after the repairs would leave no trace of them.
TEST(RepairCommands, SetRepairRefusesAHistoryItCannotAppendToBeforeTheRepair) {
    test::TempDir temp;
    const fs::path root = temp.path() / "root";
    const test::TestArchive archive = test::buildTestArchive(root / "a1");
    // These bytes are kept for comparison after each run. The damage is the kind that the counts
    // test sees rebuilt, so an unchanged chunk shows that the refusal came before the repair.
    std::vector<std::uint8_t> damaged = test::readFileBytes(archive.chunkPath(0));
    damaged.at(100) ^= 0xa5;
    test::writeBytes(archive.chunkPath(0), damaged);
    const auto run = [&root](const fs::path& history) {
        return errorOf([&] {
            cmdRepairSet({"ovl", "repair-set", "--root", core::pathToUtf8(root), "--history", core::pathToUtf8(history),
                          "--skip-verify"});
        });
    };

    const fs::path inside = archive.dir / "history.jsonl";
    EXPECT_EQ(run(inside), "history file lies inside the archive directory: " + core::pathToUtf8(inside));
    EXPECT_EQ(test::readFileBytes(archive.chunkPath(0)), damaged);
    // The refusal must not leave an empty history file behind in the copy either.
    EXPECT_FALSE(fs::exists(inside));

    // A folder can never be opened for appending, whatever rights the test runs with, which makes
    // this failure dependable.
    const fs::path folder = temp.path() / "history-is-a-folder";
    fs::create_directories(folder);
    EXPECT_EQ(run(folder), "cannot write the health history " + core::pathToUtf8(folder) + ": it is a folder");
    EXPECT_EQ(test::readFileBytes(archive.chunkPath(0)), damaged);
    EXPECT_TRUE(fs::is_empty(folder));
}

TEST(RepairCommands, RepairToastTexts) {
    // The arguments are the failed copies and then the repaired ones. Without a failure the text
    // is empty, however many were repaired. With 2 and 1, the first noun is plural, the second is
    // singular, and the sentence about the other copies appears; with 1 and 0 that sentence is
    // left out.
    EXPECT_EQ(integrity::scheduledRepairToastText(0, 3), "");
    EXPECT_EQ(
        integrity::scheduledRepairToastText(1, 0),
        "The scheduled repair could not repair 1 copy. Nothing was deleted. Open Ostrandvale to see which, and why.");
    EXPECT_EQ(integrity::scheduledRepairToastText(2, 1),
              "The scheduled repair could not repair 2 copies. The other 1 copy was checked and repaired. Nothing was "
              "deleted. Open Ostrandvale to see which, and why.");
}

}  // namespace
}  // namespace ovl::commands
