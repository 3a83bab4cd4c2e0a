/*
 * Runs whole captures of a 40 MiB image file in a temporary folder and checks the parts, the
 * journal and the outcome they leave. ImageCapture builds the image and the options, freshJournal
 * starts a journal on disk, and a CaptureRun ties archive, drive, options and journal together for
 * capturePayload. The run updates the caller's journal in place, so the tests read that object
 * after the call or compare it with the copy stored in the archive. The resume cases depend on the
 * part files that an earlier full run left behind.
 */
#include "capture/capture_payload.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "archive/file_hash.h"
#include "archive/seek_table.h"
#include "base/tool_error.h"
#include "capture/journal/capture_journal_start.h"
#include "capture/journal/journal_reader.h"
#include "capture/journal/journal_writer.h"
#include "sources/capture_source.h"
#include "test_support/memory_block_source.h"
#include "test_support/temp_dir.h"

namespace ovl::capture {
namespace {
namespace fs = std::filesystem;

constexpr std::uint64_t MiB = 1ull << 20;

// A 40 MiB image: mostly zeros, with distinct bytes in three places so that misplaced bytes show.
struct ImageCapture {
    test::TempDir dir;
    fs::path image;
    fs::path archive;
    ArchiveOptions options;
    sources::DriveInfo drive;

    // Seeking past the end before a write leaves a gap that reads as zeros, so just 3 MiB are
    // really written. The last write starts at 39 MiB and ends at 40 MiB, which fixes the size of
    // the image.
    ImageCapture() {
        image = dir.path() / "disk.img";
        archive = dir.path() / "archive";
        fs::create_directories(archive);
        std::ofstream out(image, std::ios::binary);
        const std::string pattern = test::patternBytes(MiB);
        // With 16 MiB parts these offsets put one pattern block in each part: 0 in the first, 17
        // in the second (16 to 32) and 39 in the third (32 to 40).
        for (std::uint64_t at : {std::uint64_t{0}, 17 * MiB, 39 * MiB}) {
            out.seekp(static_cast<std::streamoff>(at));
            out.write(pattern.data(), static_cast<std::streamsize>(pattern.size()));
        }
        // The stream must be flushed before the image is selected as a source, or the size found
        // there could fall short.
        out.close();
        options.source_image = image;
        options.out_dir = dir.path();
        options.zstd_level = 1;
        options.zstd_threads = 1;
        options.zstd_long = LongMatchingMode::Off;
        // 16 MiB parts over 40 MiB give parts of 16, 16 and 8 MiB; frames of 4 MiB cut them into
        // 4, 4 and 2 frames.
        options.chunk_size = 16 * MiB;
        options.frame_span_bytes = 4 * MiB;
        drive = sources::selectImageFileSource(image);
    }

    // Saves the new journal as well as returning it, so disk and memory agree before a run starts.
    // The settings are taken from options as they stand at the call, so a test that wants others
    // recorded must change them first.
    CaptureJournal freshJournal() const {
        CaptureJournal journal = initializeCaptureJournal(options, drive);
        saveCaptureJournal(archive, journal);
        return journal;
    }
};

TEST(CapturePayload, CapturesAnImageFileIntoCommittedPartsAndLeavesTheJournalFinalizing) {
    ImageCapture c;
    CaptureJournal journal = c.freshJournal();
    CaptureRun run(c.archive, c.drive, c.options, journal);
    const ImagingOutcome outcome = capturePayload(run);

    EXPECT_EQ(outcome.raw_image_sha256, archive::sha256File(c.image));
    EXPECT_EQ(outcome.guard.modeWord, "image-file");
    EXPECT_TRUE(outcome.guard.fullyConsistent);
    EXPECT_FALSE(outcome.guard.degraded);
    EXPECT_EQ(outcome.guard.driveNumber, -1);

    // ASSERT ends the test on a wrong count, since the lines below index up to chunks[2].
    ASSERT_EQ(journal.chunks.size(), 3u);
    EXPECT_EQ(journal.chunks[0].raw_covered, 16 * MiB);
    EXPECT_EQ(journal.chunks[2].raw_covered, 8 * MiB);
    EXPECT_EQ(journal.raw_committed, 40 * MiB);
    for (const archive::ChunkRecord& r : journal.chunks)
        EXPECT_EQ(archive::sha256File(c.archive / r.filename), r.sha256);
    EXPECT_FALSE(journal.transaction.active);
    EXPECT_TRUE(journal.read_errors.empty());
    EXPECT_EQ(journal.consistency.effective_mode, "image-file");
    EXPECT_TRUE(journal.consistency.fully_consistent);
    EXPECT_EQ(journal.state, CaptureState::Finalizing);
    EXPECT_EQ(journal.state_detail, "raw capture complete; producing recovery metadata");

    // What is on disk is what the run holds.
    CaptureJournal stored = readCaptureJournal(c.archive);
    EXPECT_EQ(stored, journal);
}

// A run compresses and cuts its parts as its journal records, the record its manifest is made
// from, whatever the options it is handed say (a resume rebuilds them from the journal).
TEST(CapturePayload, CompressesAndCutsPartsAsTheJournalRecords) {
    for (const RescueMode mode : {RescueMode::None, RescueMode::Gentle}) {
        SCOPED_TRACE(rescueModeName(mode));
        ImageCapture c;
        c.options.rescue_mode = mode;
        CaptureJournal journal = c.freshJournal();  // level 1, one worker, no long matching
        // The journal already holds the settings of c.options, so the changes below reach the run
        // only through the options it is handed.
        ArchiveOptions handed = c.options;
        handed.zstd_level = 0;
        handed.zstd_threads = 0;
        handed.zstd_long = LongMatchingMode::Auto;
        // Obeying these two would give five parts of 8 MiB with eight frames each, so the counts
        // checked below tell the two sources of settings apart.
        handed.chunk_size = 8 * MiB;
        handed.frame_span_bytes = MiB;
        CaptureRun run(c.archive, c.drive, handed, journal);
        testing::internal::CaptureStderr();
        capturePayload(run);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("compression: zstd level 1, 1 worker, long-distance matching off"), std::string::npos)
            << log;
        ASSERT_EQ(journal.chunks.size(), 3u);
        const std::uint64_t parts[] = {16 * MiB, 16 * MiB, 8 * MiB};
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(journal.chunks[i].raw_covered, parts[i]);
            const archive::SeekTable table = archive::readSeekTable(c.archive / journal.chunks[i].filename);
            EXPECT_EQ(table.entries.size(), parts[i] / (4 * MiB));
            for (const archive::SeekTableEntry& frame : table.entries) EXPECT_EQ(frame.decompressedSize, 4 * MiB);
        }
    }
}

TEST(CapturePayload, AResumeReplaysTheCommittedPartsAndEndsWithTheSameImage) {
    ImageCapture c;
    CaptureJournal full = c.freshJournal();
    CaptureRun fullRun(c.archive, c.drive, c.options, full);
    const ImagingOutcome first = capturePayload(fullRun);

    struct Case {
        const char* name;
        std::size_t keep;  // parts the interrupted run had committed
    };
    // The order of the cases matters. The first deletes the third part and its resumed run writes
    // it again; the second starts with three kept records and needs that file back.
    for (const Case& k : {Case{"one part missing", 2}, Case{"everything committed", 3}}) {
        SCOPED_TRACE(k.name);
        CaptureJournal resumed = full;
        resumed.chunks.resize(k.keep);
        resumed.raw_committed = 0;
        // The total must match the records kept: two parts give 32 MiB, three give 40 MiB.
        for (const archive::ChunkRecord& r : resumed.chunks) resumed.raw_committed += r.raw_covered;
        resumed.state = CaptureState::Capturing;
        for (std::size_t i = k.keep; i < full.chunks.size(); ++i) fs::remove(c.archive / full.chunks[i].filename);

        CaptureRun resumedRun(c.archive, c.drive, c.options, resumed);
        const ImagingOutcome again = capturePayload(resumedRun);
        // A SHA-256 over the whole image needs the bytes of the kept parts too, not just those of
        // a part read now.
        EXPECT_EQ(again.raw_image_sha256, first.raw_image_sha256);
        // The records include compressed size and SHA-256, so a part captured again has to come
        // out byte for byte as it did the first time.
        EXPECT_EQ(resumed.chunks, full.chunks);
        EXPECT_EQ(resumed.state, CaptureState::Finalizing);
    }
}

TEST(CapturePayload, RefusesWhatAnImageCannotDo) {
    ImageCapture c;
    struct Case {
        const char* name;
        void (*change)(ArchiveOptions&);
        const char* message;
    };
    const Case cases[] = {
        {"snapshot", [](ArchiveOptions& o) { o.consistency_mode = sources::ConsistencyMode::Snapshot; },
         "snapshot consistency does not apply to an image file"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // Only the copy handed to the run changes; freshJournal still records the settings of
        // c.options.
        ArchiveOptions options = c.options;
        k.change(options);
        CaptureJournal journal = c.freshJournal();
        try {
            // Construction is inside the try as well, so the refusal may come from the constructor
            // or from capturePayload.
            CaptureRun run(c.archive, c.drive, options, journal);
            capturePayload(run);
            ADD_FAILURE() << "accepted";
        } catch (const ToolError& e) {
            EXPECT_STREQ(e.what(), k.message);
        }
        EXPECT_TRUE(journal.chunks.empty());
        EXPECT_FALSE(fs::exists(c.archive / "image.img.zst.part0001"));
    }
}

TEST(CapturePayload, ASourceThatEndsEarlyLeavesItsCommittedPartsInTheJournal) {
    ImageCapture c;
    CaptureJournal journal = c.freshJournal();
    // The image shrank after it was chosen: 8 MiB are missing at its end.
    fs::resize_file(c.image, 32 * MiB);
    try {
        CaptureRun run(c.archive, c.drive, c.options, journal);
        capturePayload(run);
        ADD_FAILURE() << "accepted";
    } catch (const DeviceDisconnectedError& e) {
        // The drive was described while the image had 40 MiB, so the run still expects that
        // length. Two 16 MiB parts fit in the 32 MiB left, and the third fails at its first byte,
        // offset 32 * 1048576 = 33554432.
        EXPECT_STREQ(e.what(),
                     "the image file could not be read at offset 33554432: it ended early or the read failed. The "
                     "capture is checkpointed; restore the file and resume.");
    }
    // Read back from disk, as a resume would do, to show that both commits were saved despite the
    // error.
    const CaptureJournal stored = readCaptureJournal(c.archive);
    EXPECT_EQ(stored.chunks.size(), 2u);
    EXPECT_EQ(stored.raw_committed, 32 * MiB);
}

}  // namespace
}  // namespace ovl::capture
