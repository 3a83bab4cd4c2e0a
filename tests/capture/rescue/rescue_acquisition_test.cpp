/*
 * Runs a rescue capture of a simulated failing disk and checks the chunks, journal totals, image
 * hash and position it leaves. The source is taken one chunk-sized window at a time: a window is
 * rescued into a spool file, its statistics are left pending, its bytes are compressed, and the
 * commit callback moves the statistics into the journal with the chunk. The pending slot therefore
 * has to be empty again before the next window's statistics arrive. The failure tests look at the
 * commits and position left behind when the run throws.
 */
#include "capture/rescue/rescue_acquisition.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "archive/seek_table.h"
#include "base/tool_error.h"
#include "test_support/archive_tree.h"
#include "test_support/failing_disk.h"
#include "test_support/temp_dir.h"
#include "test_support/zstd_chunks.h"

namespace ovl::capture {
namespace {
namespace fs = std::filesystem;

constexpr std::uint64_t KiB = 1024;
constexpr std::uint64_t MiB = 1024 * KiB;

// A rescue capture into a temporary folder whose commit callback does what the capture's does
// with the statistics: they join the journal with the chunk.
struct RescueCapture {
    test::TempDir dir;
    CaptureJournal journal;
    ArchiveOptions options;
    std::optional<RescueStats> pending;
    std::vector<archive::ChunkRecord> commits;
    // One flag per commit, taken before the statistics are applied, because applying them empties
    // the slot.
    std::vector<bool> statsPendingAtCommit;
    // Goes in as the start position and comes out as the position reached, also when the run
    // throws.
    std::uint64_t position = 0;
    std::string hash;

    void run(sources::BlockSource& source, std::uint64_t span) {
        sources::DriveInfo drive;
        drive.size = source.size();
        drive.sectorSize = source.sectorSize();
        // Windows and parts follow the chunk size the journal records, as in a capture.
        journal.options.chunk_size = options.chunk_size;
        FramedChunkWriter writer(
            ZstdEncoderSettings{1, 1, false, 0, 0}, span, dir.path(), journal.options.chunk_size, "image.img.zst",
            source.size(), {}, [](std::uint64_t, const std::string&, const std::string&, std::uint64_t) {},
            [this](const archive::ChunkRecord& r) {
                statsPendingAtCommit.push_back(pending.has_value());
                applyPendingRescueStats(journal, pending);
                commits.push_back(r);
            });
        CaptureRun capture(dir.path(), drive, options, journal);
        capture.committedPosition = position;
        try {
            runRescueAcquisition(capture, source, writer, pending);
        } catch (...) {
            position = capture.committedPosition;  // where the failed run stopped
            throw;
        }
        position = capture.committedPosition;
        // Not reached when the run throws, so the hash stays empty after a failed one.
        hash = capture.imageHash.finishHex();
    }

    std::string concatenated() const {
        std::string all;
        // Commits follow image order, and zstd frames set end to end decode one after another, so
        // the joined files give the whole image.
        for (const archive::ChunkRecord& r : commits) all += test::readFileText(dir.path() / r.filename);
        return all;
    }
};

TEST(RescueAcquisition, EachWindowIsRescuedThenCommittedAsOneChunkWithItsStatistics) {
    // Four windows of a 1 MiB chunk size: the first has a sector that fails once, the second one
    // that never reads, the last is 1 KiB long.
    test::FailingDisk disk(3 * MiB + KiB);
    // The number is how many reads of that sector fail; -1 means it never reads. The fast pass
    // uses up the single failure of the first sector, so the trim pass gets it back.
    disk.failures = {{12 * KiB, 1}, {MiB + 4 * KiB, -1}};
    RescueCapture capture;
    capture.options.chunk_size = MiB;
    capture.options.rescue_mode = RescueMode::Gentle;
    capture.run(disk, 256 * KiB);

    ASSERT_EQ(capture.commits.size(), 4u);
    const std::vector<std::uint64_t> raw = {MiB, MiB, MiB, KiB};
    const std::vector<std::vector<std::uint32_t>> frames = {{256 * KiB, 256 * KiB, 256 * KiB, 256 * KiB},
                                                            {256 * KiB, 256 * KiB, 256 * KiB, 256 * KiB},
                                                            {256 * KiB, 256 * KiB, 256 * KiB, 256 * KiB},
                                                            {KiB}};
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(capture.commits[i].raw_covered, raw[i]);
        std::vector<std::uint32_t> got;
        for (const archive::SeekTableEntry& e :
             archive::readSeekTable(capture.dir.path() / capture.commits[i].filename).entries) {
            got.push_back(e.decompressedSize);
        }
        EXPECT_EQ(got, frames[i]);
    }
    EXPECT_EQ(capture.statsPendingAtCommit, std::vector<bool>(4, true));
    EXPECT_FALSE(capture.pending.has_value());
    EXPECT_EQ(capture.position, 3 * MiB + KiB);
    EXPECT_FALSE(fs::exists(capture.dir.path() / kRescueSpoolName));

    const std::string expected = disk.expected(0, 3 * MiB + KiB, {{MiB + 4 * KiB, 512}});
    EXPECT_TRUE(test::decodeAllFrames(capture.concatenated()) == expected);
    // The hash covers the image as stored, with zeros in place of the lost sector.
    core::Sha256 h;
    h.update(expected.data(), expected.size());
    EXPECT_EQ(capture.hash, h.finishHex());

    // The 16 MiB fast block covers each whole window, so each failing window failed wholly.
    const CaptureRescueTotals& r = capture.journal.rescue;
    // Window one needs the fast and trim passes, window two a sector pass as well, and the last
    // two the fast pass alone.
    EXPECT_EQ(r.completed_passes, 2u + 3u + 1u + 1u);
    EXPECT_EQ(r.bytes_initially_unreadable, 2 * MiB);
    EXPECT_EQ(r.bytes_recovered, 2 * MiB - 512);
    EXPECT_EQ(r.bytes_unrecoverable, 512u);
    EXPECT_EQ(r.timeouts, 0u);
    // The last two windows end after the fast pass, yet the total still names the sector pass that
    // window two reached.
    EXPECT_EQ(r.last_pass, "sector-retry");
    EXPECT_EQ(r.detail, "bounded fast/trim/alternating sector passes");
    EXPECT_EQ(capture.journal.read_errors,
              (std::vector<CaptureReadError>{{MiB + 4 * KiB, 512, 3, "unresolved after multipass rescue"}}));
}

TEST(RescueAcquisition, AWholeSourceInOneWindowEndsWithTheLastFrame) {
    test::FailingDisk disk(64 * KiB + 100);
    disk.failures = {{64 * KiB, -1}};
    RescueCapture capture;
    capture.options.chunk_size = MiB;
    capture.options.rescue_mode = RescueMode::Thorough;
    capture.run(disk, 0);
    ASSERT_EQ(capture.commits.size(), 1u);
    EXPECT_EQ(capture.commits[0].raw_covered, 64 * KiB + 100);
    EXPECT_TRUE(test::decodeAllFrames(capture.concatenated()) == disk.expected(0, 64 * KiB + 100, {{64 * KiB, 100}}));
    // The region is cut at the source's end, so it has 100 bytes and not 512. The 5 counts the
    // fast and trim passes and the three sector passes of thorough mode; gentle mode makes one,
    // hence the 3 in the test above.
    EXPECT_EQ(capture.journal.read_errors,
              (std::vector<CaptureReadError>{{64 * KiB, 100, 5, "unresolved after multipass rescue"}}));
}

TEST(RescueAcquisition, StatisticsStillPendingAreNeverOverwritten) {
    test::FailingDisk disk(64 * KiB);
    RescueCapture capture;
    capture.options.chunk_size = MiB;
    capture.options.rescue_mode = RescueMode::Gentle;
    // The slot is taken before the run starts, so the first window's statistics have nowhere to
    // go.
    capture.pending = RescueStats{};
    try {
        capture.run(disk, 0);
        FAIL() << "accepted";
    } catch (const ToolError& e) {
        EXPECT_STREQ(e.what(), "rescue statistics are already pending a chunk commit");
    }
    EXPECT_TRUE(capture.commits.empty());
    EXPECT_EQ(capture.position, 0u);
}

TEST(RescueAcquisition, ASpoolLongerThanItsWindowIsRefusedWithoutCompressingTheExtraBytes) {
    test::FailingDisk disk(64 * KiB);
    RescueCapture capture;
    capture.options.chunk_size = MiB;
    capture.options.rescue_mode = RescueMode::Gentle;
    // Something else writes past the window's end while it is being rescued.
    disk.beforeRead = [&capture](std::uint64_t, std::uint64_t) {
        // Opening for both input and output neither creates nor truncates, so this relies on the
        // spool existing before the first source read. The extra 4 KiB land right behind the
        // window and make the file 68 KiB long.
        std::fstream spool(capture.dir.path() / kRescueSpoolName, std::ios::in | std::ios::out | std::ios::binary);
        spool.seekp(static_cast<std::streamoff>(64 * KiB));
        spool.write(std::string(4 * KiB, 'x').data(), static_cast<std::streamsize>(4 * KiB));
    };
    try {
        capture.run(disk, 0);
        FAIL() << "accepted";
    } catch (const ToolError& e) {
        EXPECT_STREQ(e.what(), "rescue spool size changed before compression");
    }
    EXPECT_TRUE(capture.commits.empty());
    // The position moved over the window's own 64 KiB and not over the 4 KiB behind them, though
    // no chunk was committed.
    EXPECT_EQ(capture.position, 64 * KiB);
}

}  // namespace
}  // namespace ovl::capture
