/*
 * Checks a health log that grows by one JSON object per line. The tests start from one valid
 * record and bend single fields: formatting turns a record into its line, appending validates it
 * and adds the line to the file, and recording an outcome builds the record from an archive
 * directory first. Limits, refusals and parallel writers are judged by the bytes left in the file.
 */
#include "integrity/health_history.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "base/tool_error.h"
#include "integrity/replica_identity.h"
#include "test_support/archive_tree.h"
#include "test_support/error_text.h"
#include "test_support/temp_dir.h"
#include "test_support/test_archive.h"

namespace ovl::integrity {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

using test::errorOf;

// A valid record whose text is awkward on purpose. The detail holds a quote, a backslash followed
// by the letter t, a real tab, a control byte and a two-byte UTF-8 letter; the archive ID is in
// upper case, and bytes_checked is left at its default.
HealthHistoryRecord sampleRecord() {
    HealthHistoryRecord r;
    r.checked_utc = "2026-03-01T02:03:04Z";
    r.archive_id = std::string(64, 'A');
    r.archive_dir = "/srv/arch\\ives/a";
    r.scheduled = false;
    r.outcome = kHealthFailed;
    r.files_checked = 12;
    r.duration_ms = 345;
    r.detail = "q\"b\\t\tc\x01 r\xC3\xA9";
    return r;
}

TEST(HealthHistory, LineHasTheMembersInOrderWithTheirEscapes) {
    // The ID comes out in lower case. The backslash before t is doubled while the real tab becomes
    // \t, so a reader can still tell the two apart.
    EXPECT_EQ(formatHealthHistoryLine(sampleRecord()),
              "{\"schema\":1,\"checked_utc\":\"2026-03-01T02:03:04Z\",\"archive_id\":\"" + std::string(64, 'a') +
                  "\",\"archive_dir\":\"/srv/arch\\\\ives/a\",\"scheduled\":false,\"outcome\":\"failed\","
                  "\"files_checked\":12,\"bytes_checked\":0,\"duration_ms\":345,"
                  "\"detail\":\"q\\\"b\\\\t\\tc\\u0001 r\xC3\xA9\"}\n");
    HealthHistoryRecord r = sampleRecord();
    // 0xFF can never occur in UTF-8, so it is replaced by U+FFFD (EF BF BD) and the line stays
    // valid text.
    r.detail = "bad \xFF byte";
    EXPECT_NE(formatHealthHistoryLine(r).find("bad \xEF\xBF\xBD byte"), std::string::npos);
}

TEST(HealthHistory, RefusesInvalidRecordsAndLeavesTheFileAlone) {
    TempDir dir;
    const fs::path file = dir.path() / "h.jsonl";
    // Puts one good line in the file, so that a refused append which truncated or extended it
    // would show.
    appendHealthHistory(file, sampleRecord());
    const std::string before = test::readFileText(file);
    const struct {
        // Breaks one field of a fresh copy, so each message has a single cause. The two ID cases
        // sit on either side of the limit, with 63 and 65 characters; the last detail fills the
        // whole line limit before the other members are counted.
        std::function<void(HealthHistoryRecord&)> edit;
        const char* message;
    } cases[] = {
        {[](auto& r) { r.checked_utc.clear(); }, "scheduled health record timestamp is empty"},
        {[](auto& r) { r.archive_id.pop_back(); },
         "scheduled health archive ID must be exactly 64 hexadecimal characters"},
        {[](auto& r) { r.archive_id += "a"; }, "scheduled health archive ID must be exactly 64 hexadecimal characters"},
        {[](auto& r) { r.archive_dir.clear(); }, "scheduled health archive directory is empty"},
        {[](auto& r) { r.outcome = 3; }, "invalid scheduled health outcome"},
        {[](auto& r) { r.detail.assign(kMaxHealthHistoryLine, 'x'); }, "scheduled health record is too large"},
    };
    for (const auto& c : cases) {
        HealthHistoryRecord r = sampleRecord();
        c.edit(r);
        EXPECT_EQ(errorOf([&] { appendHealthHistory(file, r); }), c.message);
    }
    EXPECT_EQ(test::readFileText(file), before);
}

TEST(HealthHistory, LineOfExactlyTheLimitIsAppendedInNewFolders) {
    TempDir dir;
    const fs::path file = dir.path() / "a" / "b" / "h.jsonl";
    HealthHistoryRecord r = sampleRecord();
    r.detail.clear();
    // The size of everything but the detail, line end included. An 'x' needs no escape and adds
    // exactly one byte, so the padding below brings the line to the limit itself.
    const std::size_t base = formatHealthHistoryLine(r).size();
    r.detail.assign(kMaxHealthHistoryLine - base, 'x');
    appendHealthHistory(file, r);
    EXPECT_EQ(fs::file_size(file), kMaxHealthHistoryLine);
    // One byte over the limit is refused, and the file size shows that no part of that line was
    // written.
    r.detail.push_back('x');
    EXPECT_EQ(errorOf([&] { appendHealthHistory(file, r); }), "scheduled health record is too large");
    EXPECT_EQ(fs::file_size(file), kMaxHealthHistoryLine);
}

// Large lines from many appenders at once: each one lands whole.
TEST(HealthHistory, ConcurrentAppendsNeverInterleave) {
    TempDir dir;
    const fs::path file = dir.path() / "h.jsonl";
    std::vector<std::thread> writers;
    for (int t = 0; t < 8; ++t) {
        // The thread number is captured by value because the loop goes on changing it; the path
        // may be a reference, as the threads are joined before it goes out of scope.
        writers.emplace_back([&file, t] {
            HealthHistoryRecord r = sampleRecord();
            // Each thread fills its detail with its own letter, so a piece of another thread's
            // line would show up as a foreign character.
            r.detail.assign(100000, static_cast<char>('a' + t));
            for (int i = 0; i < 5; ++i) appendHealthHistory(file, r);
        });
    }
    for (auto& w : writers) w.join();
    const std::string text = test::readFileText(file);
    std::size_t lines = 0;
    for (std::size_t at = 0; at < text.size(); ++lines) {
        const std::size_t end = text.find('\n', at);
        ASSERT_NE(end, std::string::npos);
        const std::string line = text.substr(at, end - at + 1);
        // The 10 is the length of the "detail":" marker, which puts the index on the first letter
        // of the value.
        const std::size_t detail = line.find("\"detail\":\"") + 10;
        const char letter = line[detail];
        EXPECT_EQ(line.substr(detail, 100000), std::string(100000, letter));
        // After the 100000 letters only the closing quote, brace and line end may follow, so
        // nothing was spliced in behind them.
        EXPECT_EQ(line.substr(detail + 100000), "\"}\n");
        at = end + 1;
    }
    // 8 threads with 5 appends each: none lost, none doubled.
    EXPECT_EQ(lines, 40u);
}

TEST(HealthHistory, OutcomeRecordIdentifiesTheArchiveByItsReplicaId) {
    TempDir dir;
    test::TestArchiveOptions options;
    options.rawSize = 100000;
    options.par2 = false;
    const test::TestArchive archive = test::buildTestArchive(dir.path() / "a", options);
    const fs::path file = dir.path() / "h.jsonl";
    recordHealthOutcome(file, archive.dir, kHealthPassed, "archive verified", 7, std::chrono::steady_clock::now());
    const fs::path missing = dir.path() / "gone";
    recordHealthOutcome(file, missing, kHealthFailed, "no manifest", 0, std::chrono::steady_clock::now());
    recordHealthOutcome(file, missing, kHealthFailed, "no manifest", 0, std::chrono::steady_clock::now());
    const std::string text = test::readFileText(file);
    const std::string id = replicaCompatibilityId(archive.manifest);
    EXPECT_NE(text.find("\"archive_id\":\"" + id + "\""), std::string::npos);
    EXPECT_NE(text.find("\"scheduled\":false,\"outcome\":\"passed\",\"files_checked\":7,\"bytes_checked\":0"),
              std::string::npos);
    const std::string gone = unreadableArchiveId(missing);
    // With no manifest to take an ID from, the ID is a hash of a fixed prefix and the path, so
    // failures of one location can still be grouped.
    EXPECT_EQ(gone, test::sha256Of("unreadable-archive-path-v1\n" + missing.string()));
    std::size_t count = 0;
    for (std::size_t at = text.find(gone); at != std::string::npos; at = text.find(gone, at + 1)) ++count;
    EXPECT_EQ(count, 2u);
    // The path is hashed as spelled: an added "." names the same place but gives another ID.
    EXPECT_NE(unreadableArchiveId(dir.path() / "." / "gone"), gone);
}

}  // namespace
}  // namespace ovl::integrity
