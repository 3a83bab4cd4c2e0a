/*
 * Checks what the capture journal holds at the checkpoints around each part of an archive.
 * noteInFlightChunk announces a part, and recordCommittedChunk then turns the announcement into a
 * committed chunk and adds newly found unreadable regions. The tests read the journal back from
 * the folder, so they prove what a later resume would find there and not just the state in memory.
 * The last test covers the copying of a source guard's report into the journal.
 */
#include "capture/run/capture_checkpoints.h"

#include <gtest/gtest.h>

#include "capture/journal/journal_reader.h"
#include "test_support/journal_fixture.h"
#include "test_support/temp_dir.h"

namespace ovl::capture {
namespace {

CaptureJournal emptyImageJournal() {
    CaptureJournal j = test::sampleImageJournal();
    // Three chunks of 1 MiB, one for each commit that the growing-regions test makes.
    j.source.size_bytes = 3 << 20;
    j.options.chunk_size = 1 << 20;
    return j;
}

TEST(CaptureCheckpoints, TheJournalNamesThePartInFlightBeforeItExists) {
    test::TempDir dir;
    CaptureJournal journal = emptyImageJournal();
    noteInFlightChunk(journal, dir.path(), 0, "image.img.zst.part0001.partial", "image.img.zst.part0001", 1 << 20);
    // Reading from the folder shows that the note is already on disk when the call returns, before
    // any file of that part has been made.
    const CaptureJournal stored = readCaptureJournal(dir.path());
    EXPECT_EQ(stored.transaction,
              (CaptureTransaction{true, 1, 0, 1 << 20, "image.img.zst.part0001.partial", "image.img.zst.part0001"}));
    EXPECT_EQ(stored.state, CaptureState::Capturing);
    EXPECT_EQ(stored.state_detail, "capturing image.img.zst.part0001");
    // A part in flight is known from the transaction alone; it joins the chunks at its commit.
    EXPECT_TRUE(stored.chunks.empty());
}

TEST(CaptureCheckpoints, RegionsThatGrowAcrossCommitsAreJournalledInFull) {
    // Each step: the source's regions at a commit, and the read errors the journal then holds.
    struct Step {
        std::vector<sources::BadRegion> sourceRegions;
        std::vector<sources::BadRegion> journalled;
    };
    // The source reports whole regions, the journal keeps the additions. In the second step {100,
    // 300} covers bytes 100 to 399; 100 to 199 are already journalled, which leaves 200 bytes from
    // offset 200 as a new entry.
    const std::vector<Step> steps = {
        {{{100, 100}}, {{100, 100}}},
        // The last region grew at the next read; only its new part is new.
        {{{100, 300}}, {{100, 100}, {200, 200}}},
        {{{100, 300}, {1048576, 512}}, {{100, 100}, {200, 200}, {1048576, 512}}},
    };
    test::TempDir dir;
    CaptureJournal journal = emptyImageJournal();
    std::vector<sources::BadRegion> sourceRegions;
    // Lives outside the loop because it carries what earlier commits have journalled. A new one
    // for each step would enter the first region again.
    sources::RegionUnion recorded;
    ArchiveOptions options;
    sources::DriveInfo drive;
    CaptureRun run(dir.path(), drive, options, journal);
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        sourceRegions = steps[i].sourceRegions;
        const std::string name = "image.img.zst.part000" + std::to_string(i + 1);
        // The part is announced before it is committed, as in a real capture. The third one, for
        // example, starts at 2 << 20, or 2097152.
        noteInFlightChunk(journal, dir.path(), i << 20, name + ".partial", name, 1 << 20);
        recordCommittedChunk(run, sourceRegions, recorded, {name, 1000, 1 << 20, std::string(64, 'c')});
        std::vector<sources::BadRegion> journalled;
        for (const CaptureReadError& e : journal.read_errors) {
            journalled.push_back({e.offset, e.length});
            EXPECT_EQ(e.attempts, 1u);
            EXPECT_EQ(e.last_error, "unresolved after immediate sector retry");
        }
        EXPECT_EQ(journalled, steps[i].journalled);
        const CaptureJournal stored = readCaptureJournal(dir.path());
        // The copy in memory and the one on disk must agree in full after each commit.
        EXPECT_EQ(stored, journal);
        // The total counts source bytes, so after the second part it is 2097152 whatever the size
        // of the part files.
        EXPECT_EQ(stored.raw_committed, (i + 1) << 20);
        EXPECT_FALSE(stored.transaction.active);
        EXPECT_EQ(stored.state_detail, "committed " + name);
    }
}

TEST(CaptureCheckpoints, AContainerWithKnownRegionsKeepsOnlyThose) {
    test::TempDir dir;
    CaptureJournal journal = emptyImageJournal();
    std::vector<sources::BadRegion> sourceRegions;
    sourceRegions = {{0, 512}};
    sources::RegionUnion recorded;
    ArchiveOptions options;
    sources::DriveInfo drive;
    // The source names the same 512 bytes as bad that the drive description already lists. They
    // are no news from this capture, so the commit must not add them as read errors.
    drive.knownBadRegions = {{0, 512}};
    CaptureRun run(dir.path(), drive, options, journal);
    noteInFlightChunk(journal, dir.path(), 0, "image.img.zst.part0001.partial", "image.img.zst.part0001", 1 << 20);
    recordCommittedChunk(run, sourceRegions, recorded, {"image.img.zst.part0001", 1000, 1 << 20, std::string(64, 'c')});
    EXPECT_TRUE(journal.read_errors.empty());
}

TEST(CaptureCheckpoints, TheGuardReportReachesTheConsistencyTable) {
    CaptureJournal journal = emptyImageJournal();
    sources::SourceConsistencyReport report;
    report.mode = sources::ConsistencyMode::BestEffort;
    report.modeWord = "best-effort";
    // 3, 2 and 1 differ so that two counts copied into each other's place would show. The two
    // notes end up as one text joined by a semicolon and a space.
    report.volumesDiscovered = 3;
    report.volumesLocked = 2;
    report.volumesDismounted = 1;
    report.degraded = true;
    report.notes = {"one volume spans two disks", "no mount table"};
    applySourceGuard(journal, report);
    EXPECT_EQ(journal.consistency, (CaptureConsistencyRecord{"best-effort", "best-effort", 3, 2, 1, false, true,
                                                             "one volume spans two disks; no mount table"}));
}

}  // namespace
}  // namespace ovl::capture
