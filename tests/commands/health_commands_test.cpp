// The health and scheduled-health commands over small archives: their verdicts, lines, exit
// codes, history records and the one notification of a night that needs attention.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "commands/health.h"
#include "commands/scheduled_health.h"
#include "core/json_escape.h"
#include "core/paths.h"
#include "integrity/health_history.h"
#include "integrity/notification.h"
#include "integrity/replica_identity.h"
#include "test_support/archive_tree.h"
#include "test_support/error_text.h"
#include "test_support/temp_dir.h"
#include "test_support/test_archive.h"

namespace ovl::commands {
namespace {

namespace fs = std::filesystem;
using test::errorOf;

// Each row is refused for its words alone: the folder is an empty one, yet no message speaks of a
// missing archive. An unknown word or a missing value is reported ahead of an absent required
// option, as the last row shows, where --history is absent too but --notify=1 is named.
TEST(HealthCommands, CommandLineFaults) {
    test::TempDir temp;
    const std::string dir = core::pathToUtf8(temp.path());
    const std::string missing = dir + "/missing";
    struct Case {
        Args args;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"ovl", "health"}, "health requires an archive directory"},
        {{"ovl", "health", dir, "--history"}, "missing value for --history"},
        {{"ovl", "health", dir, "--Full"}, "unknown argument: --Full"},
        {{"ovl", "scheduled-health"}, "scheduled-health requires --root and --history"},
        {{"ovl", "scheduled-health", "--root", dir}, "scheduled-health requires --root and --history"},
        {{"ovl", "scheduled-health", "--history", dir + "/h.jsonl", "--full"},
         "scheduled-health requires --root and --history"},
        {{"ovl", "scheduled-health", "--history", dir + "/h.jsonl", "--root"}, "missing value for --root"},
        {{"ovl", "scheduled-health", "--root", dir, "--history"}, "missing value for --history"},
        {{"ovl", "scheduled-health", "--root", dir, "--notify=1"}, "unknown argument: --notify=1"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(errorOf([&] { c.args[1] == "health" ? cmdHealth(c.args) : cmdScheduledHealth(c.args); }), c.message);
    }
}

struct Outcome {
    int code = -1;
    std::string out;
};

// Runs one of the two commands and returns its exit code with what it printed to standard output.
// Standard error is captured too, but dropped. An exception goes on to the caller, so errorOf can
// wrap this call.
Outcome run(const Args& args) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    Outcome outcome;
    try {
        outcome.code = args[1] == "health" ? cmdHealth(args) : cmdScheduledHealth(args);
    } catch (...) {
        // Both captures must be ended before the exception leaves, because GoogleTest allows one
        // capture of a stream at a time and the next run would abort.
        testing::internal::GetCapturedStderr();
        testing::internal::GetCapturedStdout();
        throw;
    }
    testing::internal::GetCapturedStderr();
    outcome.out = testing::internal::GetCapturedStdout();
    return outcome;
}

// Splits at each newline and drops any text after the last one, so "a\nb" gives only "a".
// Comparing whole outputs this way needs a newline at the end of every line.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        out.push_back(text.substr(start, end - start));
    }
    return out;
}

// The history's lines, without the members that change from run to run.
std::vector<std::string> historyLines(const fs::path& history) {
    std::vector<std::string> out;
    // No file gives an empty list, the same as a file without lines. Tests that care about the
    // difference ask fs::exists themselves.
    if (!fs::exists(history)) return out;
    for (std::string line : lines(test::readFileText(history))) {
        const std::size_t from = line.find("\"checked_utc\":");
        // Cuts from the key through the comma after its value, so "duration_ms":12,"detail"
        // becomes "detail". The member must therefore not be the last one, nor hold a comma in its
        // value. If the key is absent, from is npos and erase throws out_of_range, so a record
        // lacking the member cannot pass.
        line.erase(from, line.find(',', from) + 1 - from);
        const std::size_t duration = line.find("\"duration_ms\":");
        line.erase(duration, line.find(',', duration) + 1 - duration);
        out.push_back(line);
    }
    return out;
}

// Builds the line a history record should have once historyLines has cut the time and the
// duration. The comparison is by text, so the order of members counts as well as their values.
// bytes_checked is 0 in every expected line, those of passed checks included.
std::string historyLine(const fs::path& dir, const std::string& id, bool scheduled, const std::string& outcome,
                        std::uint64_t files, const std::string& detail) {
    return "{\"schema\":1,\"archive_id\":\"" + id + "\",\"archive_dir\":" + core::jsonQuoted(core::pathToUtf8(dir)) +
           ",\"scheduled\":" + (scheduled ? "true" : "false") + ",\"outcome\":\"" + outcome +
           "\",\"files_checked\":" + std::to_string(files) +
           ",\"bytes_checked\":0,\"detail\":" + core::jsonQuoted(detail) + "}";
}

// GoogleTest makes a new fixture for each test, so a test may damage, move or delete its archive
// without touching the others. temp_ is declared first and so is destroyed last, after the members
// that refer to paths inside it.
class HealthCommand : public testing::Test {
protected:
    void SetUp() override {
        test::TestArchiveOptions options;
        // The size is 1048576 + 4321 = 1052897 bytes, so the second chunk holds just 4321 bytes.
        // The printed raw_image_size and the size of 1.00 MiB follow from this number.
        options.rawSize = 1024 * 1024 + 4321;
        options.chunkSize = 1024 * 1024;  // two chunks
        archive_ = test::buildTestArchive(temp_.path() / "archive", options);
        dir_ = core::pathToUtf8(archive_.dir);
        // The history folder is not created here, so a command that writes a record has to make it
        // first.
        history_ = temp_.path() / "history" / "health.jsonl";
    }

    // The id is worked out from the manifest, not the folder, so copies and moved archives keep
    // the same one. The nightly test relies on this for its three folders.
    std::string id() const { return integrity::replicaCompatibilityId(archive_.manifest); }

    test::TempDir temp_;
    test::TestArchive archive_;
    std::string dir_;
    fs::path history_;
};

TEST_F(HealthCommand, ASoundArchiveIsOkAndItsLinesTellWhatItIs) {
    const Outcome outcome = run({"ovl", "health", dir_, "--history", core::pathToUtf8(history_)});
    EXPECT_EQ(outcome.code, 0);
    const std::vector<std::string> printed = lines(outcome.out);
    // This must stop the test on a mismatch, since the checks below index up to printed[12].
    ASSERT_EQ(printed.size(), 13u) << outcome.out;
    // printed[2] holds a time and is compared with itself here only to keep its place in the list.
    // Its real check is the prefix test that follows.
    EXPECT_EQ(std::vector<std::string>(printed.begin(), printed.begin() + 9),
              (std::vector<std::string>{
                  "archive=" + dir_, "status=complete", printed[2], "tool=ostrandvale-cli version=2.1.1",
                  "capture_utc=2026-01-02T03:04:05Z",
                  "source_drive=-1 size=1.00 MiB bus= model=", "source_kind=image-file source_image=/images/disk.img",
                  "raw_image_size=1052897 chunks=2", "read_errors=0 read_error_bytes=0 affected_files=0"}));
    EXPECT_EQ(printed[2].rfind("status_updated_utc=20", 0), 0u) << printed[2];
    EXPECT_EQ(printed[9], "files_index=missing skipped_report=missing");
    EXPECT_EQ(printed[10].rfind("archive_files_checked=", 0), 0u);
    EXPECT_NE(printed[10].find(" par2_sets=2 par2_healthy=2 raw_image_verified=0"), std::string::npos) << printed[10];
    EXPECT_EQ(printed[11], "signature=unsigned");
    EXPECT_EQ(printed[12], "health=ok");
    // The prefix archive_files_checked= is 22 characters long, so this takes the digits from there
    // to the first space. The history must then show the same count as the printed line, whatever
    // that number is.
    const std::string files = printed[10].substr(22, printed[10].find(' ') - 22);
    EXPECT_EQ(
        historyLines(history_),
        (std::vector<std::string>{historyLine(dir_, id(), false, "passed", std::stoull(files), "archive verified")}));
}

TEST_F(HealthCommand, WarningsComeInTheirOrderAndReachTheHistory) {
    test::writeText(archive_.dir / "files.skipped.txt", "skipped\n");
    fs::remove(archive_.dir / "ARCHIVE_STATUS.txt");
    // The list is rebuilt after a file was added and another removed, so it describes the folder
    // as it now stands and the two warnings are what is left to report.
    archive::buildChecksumListUnguarded(archive_.dir);
    const Outcome outcome = run({"ovl", "health", dir_, "--full", "--history", core::pathToUtf8(history_)});
    // A warning exits with 1, between the 0 of a sound archive and the 2 of a failed one.
    EXPECT_EQ(outcome.code, 1);
    const std::vector<std::string> printed = lines(outcome.out);
    EXPECT_EQ(printed[1], "status=missing");
    EXPECT_EQ(printed[2].rfind("tool=", 0), 0u) << "no status time without a status file";
    ASSERT_GE(printed.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(printed.end() - 3, printed.end()),
              (std::vector<std::string>{"WARN archive status is not complete",
                                        "WARN files.sha256 is partial; see files.skipped.txt", "health=warn"}));
    // This is 1 because of --full; the same field is 0 in the test that runs without it.
    EXPECT_NE(outcome.out.find(" raw_image_verified=1\n"), std::string::npos);
    const std::vector<std::string> history = historyLines(history_);
    ASSERT_EQ(history.size(), 1u);
    // The detail gathers both warnings in brackets, in the printed order and without their WARN
    // prefix, joined by a semicolon. The second warning has a semicolon of its own, so the text
    // cannot be split back at that sign.
    EXPECT_NE(history[0].find("\"detail\":\"archive and full raw image verified (archive status is not complete; "
                              "files.sha256 is partial; see files.skipped.txt)\""),
              std::string::npos)
        << history[0];
}

TEST_F(HealthCommand, ADamagedChunkFailsWithItsMessageAndAFailedRecord) {
    {
        // Opening for both reading and writing keeps the file's contents, where writing alone
        // would empty it. One byte at offset 40 changes and the length stays the same, so the size
        // cannot give the damage away.
        std::fstream chunk(archive_.chunkPath(1), std::ios::in | std::ios::out | std::ios::binary);
        chunk.seekp(40);
        chunk.put('\x5a');
    }
    const fs::path first = temp_.path() / "first.jsonl";
    const Outcome outcome =
        run({"ovl", "health", dir_, "--history", core::pathToUtf8(first), "--history", core::pathToUtf8(history_)});
    EXPECT_EQ(outcome.code, 2);
    const std::vector<std::string> printed = lines(outcome.out);
    ASSERT_GE(printed.size(), 2u);
    EXPECT_EQ(printed[printed.size() - 2], "health=fail");
    const std::string failure = printed.back();
    ASSERT_EQ(failure.rfind("failure=", 0), 0u) << failure;
    EXPECT_NE(failure.find(archive_.manifest.chunks[1].filename), std::string::npos) << failure;
    EXPECT_FALSE(fs::exists(first)) << "the last --history wins";
    // A failed record counts 0 files, and its detail is the printed failure without the 8
    // characters of failure=.
    EXPECT_EQ(historyLines(history_),
              (std::vector<std::string>{historyLine(dir_, id(), false, "failed", 0, failure.substr(8))}));
}

TEST_F(HealthCommand, AnUnreadableManifestIsTheDispatchersToReport) {
    fs::remove(archive_.dir / "manifest.toml");
    // The exception must come out of the command itself, unlike chunk damage, which the command
    // turns into a printed failure and exit code 2. No record is left behind either.
    EXPECT_NE(errorOf([&] { run({"ovl", "health", dir_, "--history", core::pathToUtf8(history_)}); }), "");
    EXPECT_FALSE(fs::exists(history_));
}

TEST_F(HealthCommand, ANightlyPassChecksEveryArchiveAndNotifiesOnlyWhenOneFailed) {
    std::vector<std::string> shown;
    // The handler outlives this call and holds a reference to shown, so it is taken away again at
    // the end of the test.
    integrity::setToastHandler([&shown](std::string_view title, std::string_view body) {
        shown.push_back(std::string(title) + ": " + std::string(body));
        return true;
    });
    const fs::path root = temp_.path() / "root";
    fs::create_directories(root);
    fs::copy(archive_.dir, root / "a", fs::copy_options::recursive);
    fs::copy(archive_.dir, root / "b", fs::copy_options::recursive);
    // The original is moved, not copied, so archive_.dir no longer exists from here on. The
    // manifest in memory stays usable and still names the chunk files.
    fs::rename(archive_.dir, root / "c");
    const Args args = {"ovl",       "scheduled-health",         "--root",  core::pathToUtf8(root),
                       "--history", core::pathToUtf8(history_), "--notify"};
    Outcome outcome = run(args);
    EXPECT_EQ(outcome.code, 0);
    EXPECT_EQ(outcome.out, "archives=3 passed=3 failed=0\n");
    EXPECT_TRUE(shown.empty());
    EXPECT_EQ(historyLines(history_).size(), 3u);

    fs::remove(root / "b" / archive_.manifest.chunks[0].filename);
    // Without this the second pass would add to the three records of the first, and the count
    // below would be six.
    fs::remove(history_);
    outcome = run(args);
    EXPECT_EQ(outcome.code, 2);
    EXPECT_EQ(outcome.out, "archives=3 passed=2 failed=1\n");
    EXPECT_EQ(shown, (std::vector<std::string>{
                         "Ostrandvale: The scheduled check looked at 3 archives and 1 archive needs attention. Nothing "
                         "was changed. Open Ostrandvale to see what, and to repair from another copy."}));
    const std::vector<std::string> history = historyLines(history_);
    ASSERT_EQ(history.size(), 3u);
    // The records hold resolved paths, so the expected text starts from the canonical root.
    const std::string rootText = core::pathToUtf8(fs::canonical(root));
    for (std::size_t i = 0; i < 3; ++i) {
        const std::string name = std::string(1, static_cast<char>('a' + i));
        EXPECT_NE(history[i].find("\"archive_dir\":\"" + rootText + "/" + name + "\""), std::string::npos)
            << history[i];
        EXPECT_NE(history[i].find("\"archive_id\":\"" + id() + "\""), std::string::npos) << history[i];
        EXPECT_NE(history[i].find("\"scheduled\":true"), std::string::npos);
        // The records come in the order a, b, c, so index 1 is the folder that lost its first
        // chunk. A failure in the middle shows that the pass went on to c.
        EXPECT_NE(history[i].find(i == 1 ? "\"outcome\":\"failed\",\"files_checked\":0," : "\"outcome\":\"passed\""),
                  std::string::npos)
            << history[i];
    }
    integrity::setToastHandler(nullptr);
}

TEST_F(HealthCommand, FoldersThatCannotBeCheckedAreFailuresThatNeverStopThePass) {
    std::vector<std::string> shown;
    integrity::setToastHandler([&shown](std::string_view, std::string_view body) {
        shown.emplace_back(body);
        return true;
    });
    // Resolving the base first lets the expected records match even when the temporary folder is
    // reached through a link.
    const fs::path base = fs::canonical(temp_.path());
    const fs::path missing = base / "missing-share";
    const fs::path root = base / "root";
    fs::create_directories(root);
    fs::rename(archive_.dir, root / "good");
    test::writeText(root / "looks" / "manifest.toml", "[tool]\nname = \"x\"\n");
    // A folder named manifest.toml does not make an archive: fake is left out of the counts, and
    // so is the archive in deep/nested, which lies two levels below the root.
    fs::create_directories(root / "fake" / "manifest.toml");
    test::buildTestArchive(root / "deep" / "nested");
    fs::create_directories(root / "looping");
    // The link points to itself and can never be opened. It still counts as an archive that
    // failed, instead of being passed over.
    fs::create_symlink("manifest.toml", root / "looping" / "manifest.toml");
    const fs::path empty = base / "empty";
    fs::create_directories(empty);

    // Roots without archives: a quiet night with nothing written.
    const Outcome quiet = run({"ovl", "scheduled-health", "--root", core::pathToUtf8(empty), "--root",
                               core::pathToUtf8(root / "fake"), "--history", core::pathToUtf8(history_), "--notify"});
    EXPECT_EQ(quiet.code, 0);
    EXPECT_EQ(quiet.out, "archives=0 passed=0 failed=0\n");
    EXPECT_FALSE(fs::exists(history_));
    EXPECT_TRUE(shown.empty());

    const Outcome outcome = run({"ovl", "scheduled-health", "--root", core::pathToUtf8(root), "--root",
                                 core::pathToUtf8(missing), "--history", core::pathToUtf8(history_), "--notify"});
    EXPECT_EQ(outcome.code, 2);
    // The four are the missing root, good, looks and looping, and only good passes.
    EXPECT_EQ(outcome.out, "archives=4 passed=1 failed=3\n");
    const std::vector<std::string> history = historyLines(history_);
    ASSERT_EQ(history.size(), 4u);
    // The missing root has the first record although it was given last. With no manifest to read,
    // its id is made from the path.
    EXPECT_EQ(history[0], historyLine(missing, integrity::unreadableArchiveId(missing), true, "failed", 0,
                                      "archive root cannot be inspected: " + core::pathToUtf8(missing) +
                                          ": errno 2: No such file or directory"));
    EXPECT_NE(history[1].find("\"archive_id\":\"" + id() + "\",\"archive_dir\":\"" + core::pathToUtf8(root / "good") +
                              "\",\"scheduled\":true,\"outcome\":\"passed\""),
              std::string::npos)
        << history[1];
    // Both lines are cut just before the detail, because the wording of the manifest fault is not
    // fixed by this test.
    EXPECT_EQ(history[2].substr(0, history[2].find("\"detail\"")),
              historyLine(root / "looks", integrity::unreadableArchiveId(root / "looks"), true, "failed", 0, "")
                  .substr(0, history[2].find("\"detail\"")));
    EXPECT_EQ(history[3],
              historyLine(root / "looping", integrity::unreadableArchiveId(root / "looping"), true, "failed", 0,
                          "archive member path passes through a symbolic link: " +
                              core::pathToUtf8(root / "looping" / "manifest.toml")));
    // Three failures still give one notification, and the quiet run before added none.
    EXPECT_EQ(shown.size(), 1u);
    integrity::setToastHandler(nullptr);
}

}  // namespace
}  // namespace ovl::commands
