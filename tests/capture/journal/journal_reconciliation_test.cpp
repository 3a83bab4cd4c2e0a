/*
 * Exercises the step that brings an interrupted capture back to its last committed chunk before a
 * resume. The reconciliation tests build a crashed archive in a temporary directory, add or damage
 * files, run reconcileCaptureJournal on a copy of the journal, and compare the returned names, the
 * listing and the journal read back from disk. A successful run deletes the transaction's file
 * first and, when the last argument is true, sweeps other leftovers. Chunk name matching and the
 * removal of a single file are also tested on their own.
 */
#include "capture/journal/journal_reconciliation.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include "base/tool_error.h"
#include "capture/journal/journal_reader.h"
#include "capture/journal/journal_writer.h"
#include "test_support/error_text.h"
#include "test_support/journal_fixture.h"
#include "test_support/temp_dir.h"

namespace ovl::capture {
namespace {
namespace fs = std::filesystem;

void writeFile(const fs::path& path, std::size_t size) {
    // The stream is a temporary, so the file is flushed and closed when the statement ends, and
    // its size is final before the code under test looks at it.
    std::ofstream(path, std::ios::binary) << std::string(size, 'z');
}

std::set<std::string> listing(const fs::path& dir) {
    std::set<std::string> names;
    // Not recursive: a subdirectory counts as one name. The set makes comparisons independent of
    // the iteration order, which the standard leaves unspecified.
    for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
    return names;
}

using test::errorOf;

// An archive directory as a crash leaves it: the journal (two chunks committed, the third in
// flight), the committed chunk files and whatever the test adds.
struct CrashedArchive {
    test::TempDir tmp;
    CaptureJournal journal = test::sampleDriveJournal();

    CrashedArchive() {
        saveCaptureJournal(dir(), journal);
        // Sizes must match the records, or reconciliation would stop at the size check. The chunk
        // in flight gets no file here, so a test decides whether it exists as a partial, under its
        // final name or not at all.
        for (const archive::ChunkRecord& chunk : journal.chunks)
            writeFile(dir() / chunk.filename, chunk.compressed_size);
    }
    const fs::path& dir() const { return tmp.path(); }
};

// The accepted form is the base name, .part, four or more digits and at most one .partial. Three
// digits fail while five pass, so numbering can go on past part9999.
TEST(IsChunkPartName, RecognisesCommittedAndPartialNamesOfItsBase) {
    const struct {
        const char* name;
        bool result;
    } cases[] = {
        {"image.img.zst.part0001", true},
        {"image.img.zst.part0001.partial", true},
        {"image.img.zst.part12345", true},
        {"image.img.zst.part0001.par2", false},
        {"image.img.zst.part001", false},
        {"image.img.zst.part1.partial", false},
        {"image.img.zst.part.partial", false},
        {"image.img.zst.part0001.vol0+1.par2", false},
        {"other.zst.part0001", false},
        {"image.img.zst.part00a1", false},
        {"image.img.zst.part0001.partial.partial", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isChunkPartName(c.name, "image.img.zst"), c.result) << c.name;
}

TEST(ReconcileCaptureJournal, RollsBackTheChunkInFlightAndSweepsStaleFiles) {
    CrashedArchive a;
    writeFile(a.dir() / "image.img.zst.part0003.partial", 77);
    writeFile(a.dir() / "image.img.zst.part0007", 5);  // from an earlier attempt
    writeFile(a.dir() / "image.img.zst.part0007.partial", 5);
    writeFile(a.dir() / "capture-state.toml.tmp.1234", 5);              // an old journal temporary
    writeFile(a.dir() / "capture-state.toml.ostrandvale-tmp.99.1", 5);  // the atomic writer's own
    writeFile(a.dir() / "capture-rescue.raw.partial", 5);
    writeFile(a.dir() / "image.img.zst.part0001.par2", 5);
    writeFile(a.dir() / "manifest.toml", 5);
    fs::create_directory(a.dir() / "image.img.zst.part0009");  // directories stay
    const std::string before = a.journal.updated_utc;

    CaptureJournal j = a.journal;
    const std::vector<std::string> removed = reconcileCaptureJournal(a.dir(), j, true);
    // Fatal on failure, because removed[0] and begin() + 1 below are undefined on an empty vector.
    ASSERT_GE(removed.size(), 4u);
    EXPECT_EQ(removed[0], "image.img.zst.part0003.partial");
    // The transaction's own file comes first; the sweep's order is not fixed, so the rest is
    // compared as a set. A set would hide a name reported twice, which the exact count after it
    // catches.
    EXPECT_EQ(std::set<std::string>(removed.begin() + 1, removed.end()),
              (std::set<std::string>{"image.img.zst.part0007", "image.img.zst.part0007.partial",
                                     "capture-state.toml.tmp.1234"}));
    EXPECT_EQ(removed.size(), 4u);
    EXPECT_EQ(listing(a.dir()),
              (std::set<std::string>{"capture-state.toml", "image.img.zst.part0001", "image.img.zst.part0002",
                                     "capture-state.toml.ostrandvale-tmp.99.1", "capture-rescue.raw.partial",
                                     "image.img.zst.part0001.par2", "manifest.toml", "image.img.zst.part0009"}));
    EXPECT_FALSE(j.transaction.active);
    EXPECT_EQ(j.transaction, CaptureTransaction{});
    // The rolled-back journal is on disk.
    const CaptureJournal saved = readCaptureJournal(a.dir());
    // The caller's object was updated in place and must equal the saved one, new timestamp
    // included.
    EXPECT_EQ(saved, j);
    EXPECT_EQ(saved.chunks, a.journal.chunks);
    EXPECT_FALSE(saved.updated_utc.empty());
    EXPECT_NE(saved.updated_utc, before);
}

TEST(ReconcileCaptureJournal, TransactionCases) {
    {
        // The ".partial" file never got created: nothing to delete, but the journal is rewritten.
        CrashedArchive a;
        CaptureJournal j = a.journal;
        EXPECT_TRUE(reconcileCaptureJournal(a.dir(), j, false).empty());
        EXPECT_EQ(readCaptureJournal(a.dir()).transaction, CaptureTransaction{});
    }
    {
        // Renamed to its final name but never recorded as committed: discarded as well.
        CrashedArchive a;
        writeFile(a.dir() / "image.img.zst.part0003", 50);
        CaptureJournal j = a.journal;
        // Rolling back covers both names the chunk can have, the partial one and the final one.
        // The sweep is off, so the deletion cannot come from there.
        EXPECT_EQ(reconcileCaptureJournal(a.dir(), j, false), (std::vector<std::string>{"image.img.zst.part0003"}));
    }
    {
        // No transaction: the journal is left as it is, even with a sweep.
        CrashedArchive a;
        // Saved again so that the disk and the object agree before the run; the write time is read
        // after this save and must not move.
        a.journal.transaction = {};
        saveCaptureJournal(a.dir(), a.journal);
        const auto written = fs::last_write_time(captureJournalPath(a.dir()));
        writeFile(a.dir() / "image.img.zst.part0003.partial", 1);
        CaptureJournal j = a.journal;
        EXPECT_EQ(reconcileCaptureJournal(a.dir(), j, true),
                  (std::vector<std::string>{"image.img.zst.part0003.partial"}));
        EXPECT_EQ(j, a.journal);
        EXPECT_EQ(fs::last_write_time(captureJournalPath(a.dir())), written);
    }
}

// A resume that must be refused deletes nothing.
TEST(ReconcileCaptureJournal, MissingOrWrongSizedChunksStopBeforeAnyDeletion) {
    // A committed chunk has to be a regular file under its final name with the recorded size. A
    // .partial of the same bytes or a directory of the right name therefore counts as missing, and
    // 299999 bytes against the recorded 300000 as a size difference.
    const struct {
        const char* what;
        std::function<void(const fs::path&)> damage;
        const char* message;
    } cases[] = {
        {"missing", [](const fs::path& d) { fs::remove(d / "image.img.zst.part0002"); },
         "committed capture chunk is missing: image.img.zst.part0002"},
        {"only partial",
         [](const fs::path& d) { fs::rename(d / "image.img.zst.part0002", d / "image.img.zst.part0002.partial"); },
         "committed capture chunk is missing: image.img.zst.part0002"},
        {"a directory",
         [](const fs::path& d) {
             fs::remove(d / "image.img.zst.part0001");
             fs::create_directory(d / "image.img.zst.part0001");
         },
         "committed capture chunk is missing: image.img.zst.part0001"},
        {"one byte short", [](const fs::path& d) { fs::resize_file(d / "image.img.zst.part0002", 299999); },
         "committed capture chunk size differs: image.img.zst.part0002"},
    };
    for (const auto& c : cases) {
        CrashedArchive a;
        // A successful run would delete both of these, so an unchanged listing shows that the
        // checks came before the first deletion.
        writeFile(a.dir() / "image.img.zst.part0003.partial", 5);
        writeFile(a.dir() / "capture-state.toml.tmp.1", 5);
        c.damage(a.dir());
        const std::set<std::string> before = listing(a.dir());
        const std::string journalText = renderCaptureJournal(readCaptureJournal(a.dir()));
        CaptureJournal j = a.journal;
        EXPECT_EQ(errorOf([&] { reconcileCaptureJournal(a.dir(), j, true); }), c.message) << c.what;
        EXPECT_EQ(listing(a.dir()), before) << c.what;
        EXPECT_EQ(renderCaptureJournal(readCaptureJournal(a.dir())), journalText);
    }
}

// A journal whose partial name is any other member of the archive is refused before anything
// goes: the bytes of a committed chunk may not read a second time from a failing drive.
TEST(ReconcileCaptureJournal, APartialNameOfAnotherMemberRemovesNothing) {
    for (const char* name : {"image.img.zst.part0001", "image.img.zst.part0001.par2", "manifest.toml", "notes.txt"}) {
        CrashedArchive a;
        writeFile(a.dir() / "image.img.zst.part0001.par2", 5);
        writeFile(a.dir() / "manifest.toml", 5);
        writeFile(a.dir() / "notes.txt", 5);
        writeFile(a.dir() / "image.img.zst.part0003.partial", 5);
        writeFile(a.dir() / "capture-state.toml.tmp.1", 5);
        const std::set<std::string> before = listing(a.dir());
        CaptureJournal j = a.journal;
        // Set in the copy alone; the journal on disk keeps its own name. All the names tried exist
        // as files, so a wrong deletion would show in the listing.
        j.transaction.partial_filename = name;
        EXPECT_EQ(errorOf([&] { reconcileCaptureJournal(a.dir(), j, true); }),
                  "capture journal has an invalid partial transaction")
            << name;
        EXPECT_EQ(listing(a.dir()), before) << name;
        // The listing holds names only, so a chunk emptied in place would pass it; the size would
        // not.
        EXPECT_EQ(fs::file_size(a.dir() / "image.img.zst.part0001"), a.journal.chunks[0].compressed_size) << name;
    }
}

TEST(ReconcileCaptureJournal, RefusesInvalidJournalsAndUnsafeNames) {
    CrashedArchive a;
    CaptureJournal invalid = a.journal;
    invalid.raw_committed = 1;
    EXPECT_EQ(errorOf([&] { reconcileCaptureJournal(a.dir(), invalid, true); }),
              "capture journal committed byte count is inconsistent");

    std::vector<std::string> removed;
    // A name must be a single path component. Parent steps and separators could lead out of the
    // archive or below it, and an empty name joined to the directory gives the directory itself.
    for (const char* name : {"../x", "..", "a/b", ""}) {
        EXPECT_EQ(errorOf([&] { removeCaptureArtifact(a.dir(), name, removed); }),
                  "refusing to remove unsafe capture artifact name")
            << name;
    }
    removeCaptureArtifact(a.dir(), "not-there", removed);
    EXPECT_TRUE(removed.empty());
    // A directory with content makes the removal fail. Only the start of the message is compared,
    // because the rest is the system's error text, which differs between platforms.
    fs::create_directory(a.dir() / "full");
    writeFile(a.dir() / "full" / "f", 1);
    EXPECT_EQ(errorOf([&] {
                  removeCaptureArtifact(a.dir(), "full", removed);
              }).rfind("failed to remove incomplete capture artifact full: ", 0),
              0u);
}

}  // namespace
}  // namespace ovl::capture
