/*
 * Runs an archive of an image file that shrinks after being chosen, then checks what is left on
 * disk for a resume. The drive is selected and the journal saved while the image is whole, so the
 * run expects 20 MiB and meets the end at 18. The status file, the journal and the log each have
 * to tell of the same failure.
 */
#include "capture/archive_run.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "archive/archive_status.h"
#include "base/tool_error.h"
#include "capture/journal/capture_journal_start.h"
#include "capture/journal/journal_reader.h"
#include "capture/journal/journal_writer.h"
#include "sources/capture_source.h"
#include "test_support/archive_tree.h"
#include "test_support/memory_block_source.h"
#include "test_support/temp_dir.h"

namespace ovl::capture {
namespace {
namespace fs = std::filesystem;

constexpr std::uint64_t MiB = 1ull << 20;

TEST(ArchiveRun, ASourceThatVanishesLeavesAResumableFailedJournalAndAnInterruptedStatus) {
    test::TempDir dir;
    const fs::path image = dir.path() / "disk.img";
    {
        // The inner scope closes the stream, so the whole image is on disk before its size is
        // taken.
        std::ofstream out(image, std::ios::binary);
        const std::string bytes = test::patternBytes(MiB);
        for (int i = 0; i < 20; ++i) out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    ArchiveOptions options;
    options.source_image = image;
    options.zstd_level = 1;
    options.zstd_threads = 1;
    // Chunks of 16 MiB put the cut inside the second one: the first can be committed and the
    // second fails on the way.
    options.chunk_size = 16 * MiB;
    options.skip_par2 = true;
    const sources::DriveInfo drive = sources::selectImageFileSource(image);
    const fs::path archive = dir.path() / "archive";
    fs::create_directories(archive);
    CaptureJournal journal = initializeCaptureJournal(options, drive);
    saveCaptureJournal(archive, journal);
    fs::resize_file(image, 18 * MiB);  // the file is cut short after it was chosen

    EXPECT_THROW(runArchive(archive, drive, options, journal, false), DeviceDisconnectedError);
    EXPECT_EQ(archive::readArchiveStatus(archive, "state"), "interrupted");
    EXPECT_EQ(archive::readArchiveStatus(archive, "detail"), "the image file could not be read; restore it and resume");
    const CaptureJournal stored = readCaptureJournal(archive);
    EXPECT_EQ(stored.state, CaptureState::Failed);
    EXPECT_EQ(stored.state_detail.rfind("the image file could not be read at offset ", 0), 0u) << stored.state_detail;
    ASSERT_EQ(stored.chunks.size(), 1u);
    // The committed count stops at the end of the finished chunk, not at the 18 MiB that could
    // still be read.
    EXPECT_EQ(stored.raw_committed, 16 * MiB);
    EXPECT_TRUE(stored.transaction.active);  // the part in flight, whose file is gone
    EXPECT_FALSE(fs::exists(archive / stored.transaction.partial_filename));
    EXPECT_FALSE(fs::exists(archive / "manifest.toml"));
    // The archive's own log tells how the run ended, in the words the console gets.
    const std::string log = test::readFileText(archive / "archive.log");
    const std::size_t last = log.rfind("] ERROR ");
    ASSERT_NE(last, std::string::npos) << log;
    // The marker is 8 characters long. Comparing through to the end of the log also proves that
    // nothing was written after the error.
    EXPECT_EQ(log.substr(last + 8), stored.state_detail + "\n");
}

}  // namespace
}  // namespace ovl::capture
