/*
 * Runs whole sweeps of runStandardAcquisition over a made-up source and checks the parts, frames,
 * hash, bad regions and stop position that come out. SweepSource supplies bytes that follow from
 * their offset and can fail, log or drop a control marker at a chosen block. Sweep wires a
 * FramedChunkWriter to a temporary directory, collects what the commit callbacks report and keeps
 * the final position even when the run throws. The tests then rebuild the expected image or parts
 * from the source and compare. Tests that use control markers run in a child process, which
 * reports its result as one line on stderr.
 */
#include "capture/standard_acquisition.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include "archive/seek_table.h"
#include "base/tool_error.h"
#include "capture/encode/framed_chunk_writer.h"
#include "core/control.h"
#include "core/digest.h"
#include "core/log.h"
#include "test_support/archive_tree.h"
#include "test_support/error_text.h"
#include "test_support/journal_fixture.h"
#include "test_support/temp_dir.h"
#include "test_support/zstd_chunks.h"

namespace ovl::capture {
namespace {
namespace fs = std::filesystem;

constexpr std::uint64_t MiB = 1ull << 20;
// The literal texts below hold only while this is 16 MiB: three blocks are reported as 48.00 MiB,
// and block 3 starts at offset 50331648.
constexpr std::uint64_t kBlock = kCaptureReadBlockBytes;

// A sequential source whose bytes follow from their offset; the blocks listed as unreadable come
// back zero-filled (wholly, or all but their first sector when listed as partly readable).
class SweepSource final : public sources::BlockSource {
public:
    explicit SweepSource(std::uint64_t size) : size_(size) {}
    // Block numbers count from 0 in units of kBlock. A number belongs in one of the two sets at
    // most: read lets the partly readable entry win, while expectedBytes would zero the whole
    // block.
    std::set<std::uint64_t> unreadableBlocks;
    std::set<std::uint64_t> partlyReadableBlocks;
    // Run as the block of this number is read (on the reading thread).
    std::uint64_t hookBlock = ~0ull;
    // Runs before the block's bytes are produced and before the position moves, so a hook that
    // throws makes the read fail with the source still at the start of that block.
    std::function<void()> hook;
    // Runs on each read that gets past the hook, the one that meets the end of the source
    // included.
    std::function<void()> everyRead;

    // The sum is cut to its low 8 bits. Offset 4096 gives 1 * 37 + 4096 % 251 = 37 + 80 = 117.
    // Since 251 divides no power of two, equal offsets in neighbouring blocks differ too: offset 0
    // gives 0 and offset 16 MiB gives 125, so swapped blocks show up.
    static unsigned char byteAt(std::uint64_t offset) {
        return static_cast<unsigned char>((offset / 4096) * 37 + (offset % 251));
    }

    std::uint64_t read(void* buffer, std::uint64_t length) override {
        // The last read comes back short and the one after it returns 0, which is how the end is
        // told. The position must not lie beyond the size, or the unsigned difference would wrap.
        const std::uint64_t n = std::min(length, size_ - position_);
        // The hook goes first, so a control marker it creates exists before this block is handed
        // on.
        if (hook && position_ / kBlock == hookBlock) hook();
        if (everyRead) everyRead();
        auto* out = static_cast<unsigned char*>(buffer);
        for (std::uint64_t i = 0; i < n; ++i) out[i] = byteAt(position_ + i);
        // One block number decides for the whole read, so reads must not cross a block boundary
        // for the two sets to apply exactly.
        const std::uint64_t block = position_ / kBlock;
        std::uint64_t readable = n;
        if (unreadableBlocks.count(block) != 0) readable = 0;
        // The min covers a tail shorter than a sector, which then counts as fully readable.
        if (partlyReadableBlocks.count(block) != 0) readable = std::min<std::uint64_t>(512, n);
        // The lost stretch is zeroed, counted and recorded from its first lost byte. A partly
        // readable full block 4 yields a region at 4 * kBlock + 512 of kBlock - 512 bytes.
        if (readable < n) {
            std::memset(out + readable, 0, n - readable);
            zeroFilled_ += n - readable;
            sources::recordBadRegion(regions_, position_ + readable, n - readable);
        }
        // An unreadable block still counts as read: the sweep goes on past it, and it is for the
        // caller to decide when to give up.
        position_ += n;
        return n;
    }
    sources::ReadResult readAt(std::uint64_t, void*, std::uint64_t, std::uint32_t) override { return {}; }
    void seekTo(std::uint64_t offset) override { position_ = offset; }
    std::uint64_t position() const override { return position_; }
    std::uint64_t size() const override { return size_; }
    std::uint32_t sectorSize() const override { return 512; }
    const std::vector<sources::BadRegion>& badRegions() const override { return regions_; }
    std::uint64_t zeroFilledBytes() const override { return zeroFilled_; }

    // What a sweep must produce.
    std::string expectedBytes() const {
        // Built without touching the read position or the recorded regions, so it can be called
        // before or after a sweep with the same result.
        std::string all(size_, '\0');
        for (std::uint64_t i = 0; i < size_; ++i) all[i] = static_cast<char>(byteAt(i));
        for (std::uint64_t b : unreadableBlocks) {
            // A listed block beyond the end is skipped, and one cut short by the end is zeroed
            // only up to the end.
            if (b * kBlock < size_) std::memset(all.data() + b * kBlock, 0, std::min(kBlock, size_ - b * kBlock));
        }
        for (std::uint64_t b : partlyReadableBlocks) {
            if (b * kBlock < size_) {
                // Keeps the first sector, as read does. A listed last block must hold at least 512
                // bytes for the subtraction to stay in range.
                std::memset(all.data() + b * kBlock + 512, 0, std::min(kBlock, size_ - b * kBlock) - 512);
            }
        }
        return all;
    }

private:
    std::uint64_t size_;
    std::uint64_t position_ = 0;
    std::uint64_t zeroFilled_ = 0;
    std::vector<sources::BadRegion> regions_;
};

// Everything one run produced, kept for the checks after it. The journal may be filled in before
// run is called; run itself sets only the failure limit in it.
struct Sweep {
    test::TempDir dir;
    CaptureJournal journal;
    std::vector<archive::ChunkRecord> commits;
    std::vector<std::uint64_t> inFlightOffsets;
    // Goes both ways: run starts the sweep from this value and leaves here where the sweep ended.
    std::uint64_t position = 0;
    // Digest of the raw image, not of the compressed parts. It stays empty when the run throws.
    std::string hash;
    std::vector<sources::BadRegion> regions;
    // One copy of the region list per commit, at the same index as in commits.
    std::vector<std::vector<sources::BadRegion>> regionsAtCommit;
    // Optional; called after the commit has been added to the lists above, so it can look at the
    // part just finished.
    std::function<void()> onCommit;

    // With a worker pool, small jobs make each frame's last jobs still run when the next begins.
    void run(SweepSource& source, std::uint64_t chunkSize, std::uint64_t span, std::uint32_t stallLimit = 0,
             std::int32_t workers = 1) {
        // A limit of 0 turns the stop for unresponsive sources off.
        journal.options.max_consecutive_block_failures = stallLimit;
        // These settings must match those in partsAsCutAlone. Another level, worker count or job
        // size could change the compressed bytes and fail the comparison for no fault of the
        // sweep.
        FramedChunkWriter writer(
            ZstdEncoderSettings{1, workers, false, workers > 1 ? 512 * 1024 : 0, 0}, span, dir.path(), chunkSize,
            "image.img.zst", source.size(), {},
            [this](std::uint64_t offset, const std::string&, const std::string&, std::uint64_t) {
                inFlightOffsets.push_back(offset);
            },
            [this](const archive::ChunkRecord& r) {
                commits.push_back(r);
                // Copied now because the sweep goes on adding to the same list; looking at it
                // after the run would show only the final state.
                regionsAtCommit.push_back(regions);
                if (onCommit) onCommit();
            });
        sources::DriveInfo drive;
        ArchiveOptions options;
        CaptureRun sweep(dir.path(), drive, options, journal);
        sweep.committedPosition = position;
        try {
            runStandardAcquisition(sweep, source, writer, regions);
        } catch (...) {
            // The catch takes everything because a CancelledError is not a std::exception, and the
            // tests need the stop position after a cancel as well.
            position = sweep.committedPosition;  // where the failed run stopped
            throw;
        }
        position = sweep.committedPosition;
        hash = sweep.imageHash.finishHex();
    }

    // Each committed part must hold exactly the bytes that a writer given the part's raw range at
    // once writes: the encoder is fed the same pieces in the same order.
    bool partsAsCutAlone(const SweepSource& source, std::uint64_t span, std::int32_t workers) const {
        // The parts are taken to follow each other from offset 0, so this suits only sweeps that
        // began at the start of the source.
        const std::string raw = source.expectedBytes();
        std::uint64_t offset = 0;
        for (const archive::ChunkRecord& r : commits) {
            test::TempDir refDir;
            // The chunk size is the part's own raw length, so the reference writer yields a single
            // part, whatever its number in the sweep. A part that a pause ended early is checked
            // in the same way.
            FramedChunkWriter reference(ZstdEncoderSettings{1, workers, false, workers > 1 ? 512 * 1024 : 0, 0}, span,
                                        refDir.path(), r.raw_covered, "image.img.zst", r.raw_covered, {}, nullptr,
                                        nullptr);
            // The whole range goes in with one call, while the sweep fed it block by block; equal
            // output shows that the size of the writes does not matter.
            reference.write(raw.data() + offset, static_cast<std::size_t>(r.raw_covered));
            reference.finish();
            const std::string expected = test::readFileText(refDir.path() / "image.img.zst.part0001");
            if (test::readFileText(dir.path() / r.filename) != expected) return false;
            // The recorded digest is that of the compressed part file, not of the raw bytes it
            // covers.
            if (r.sha256 != core::sha256Hex(expected.data(), expected.size())) return false;
            offset += r.raw_covered;
        }
        // Also true when nothing was committed, so a caller that expects parts has to check their
        // number itself.
        return true;
    }

    // Joins the part files in commit order, which gives one run of frames that decodes to the
    // image.
    std::string concatenated() const {
        std::string all;
        for (const archive::ChunkRecord& r : commits) all += test::readFileText(dir.path() / r.filename);
        return all;
    }
};

TEST(StandardAcquisition, CutsFramesAtTheSpanAndPartsAtTheChunkSize) {
    struct Case {
        const char* name;
        std::uint64_t size, chunk, span;
        // Raw bytes each part must cover, in part order; its length is also the number of parts
        // expected.
        std::vector<std::uint64_t> partRaw;
        std::vector<std::vector<std::uint32_t>> frameRaw;  // per part, in MiB units scaled below
    };
    // 32 bits wide like the sizes in the seek table, so that the frame lists compare directly.
    const std::uint32_t M = static_cast<std::uint32_t>(MiB);
    // A part's end also ends its frame: 32 MiB holds six frames of 5 MiB and one of 2 MiB, and the
    // next part starts afresh with 5 and 3 MiB. A span of 0 means one frame for the whole part.
    const Case cases[] = {
        {"5 MiB frames in 32 MiB parts",
         40 * MiB,
         32 * MiB,
         5 * MiB,
         {32 * MiB, 8 * MiB},
         {{5 * M, 5 * M, 5 * M, 5 * M, 5 * M, 5 * M, 2 * M}, {5 * M, 3 * M}}},
        {"a source of whole chunks ends without an empty part",
         32 * MiB,
         16 * MiB,
         0,
         {16 * MiB, 16 * MiB},
         {{16 * M}, {16 * M}}},
        {"a short tail of whole sectors",
         20 * MiB + 512,
         16 * MiB,
         16 * MiB,
         {16 * MiB, 4 * MiB + 512},
         {{16 * M}, {4 * M + 512}}},
    };
    // The cases that cut frames by span or end in a short tail run again with a pool of three
    // workers, where the cuts must fall at the same places.
    for (const auto& [c, workers] : {std::pair{cases[0], 1}, std::pair{cases[1], 1}, std::pair{cases[2], 1},
                                     std::pair{cases[0], 3}, std::pair{cases[2], 3}}) {
        SCOPED_TRACE(std::string(c.name) + ", workers " + std::to_string(workers));
        SweepSource source(c.size);
        Sweep sweep;
        sweep.run(source, c.chunk, c.span, 0, workers);
        // Asserted, since the loop below indexes the commits by the expected count.
        ASSERT_EQ(sweep.commits.size(), c.partRaw.size());
        for (std::size_t i = 0; i < c.partRaw.size(); ++i) {
            EXPECT_EQ(sweep.commits[i].raw_covered, c.partRaw[i]);
            // The frame sizes come from the seek table in the finished file, so this checks what a
            // later reader would find there.
            const archive::SeekTable table = archive::readSeekTable(sweep.dir.path() / sweep.commits[i].filename);
            std::vector<std::uint32_t> frames;
            for (const archive::SeekTableEntry& e : table.entries) frames.push_back(e.decompressedSize);
            EXPECT_EQ(frames, c.frameRaw[i]) << "part " << i + 1;
        }
        EXPECT_EQ(sweep.position, c.size);
        // Each case has two parts. A third one, opened when the source ended exactly at a part's
        // end, would show up under this name.
        EXPECT_FALSE(fs::exists(sweep.dir.path() / (chunkPartName("image.img.zst", 3) + ".partial")));
        const std::string expected = source.expectedBytes();
        // Compared inside EXPECT_TRUE, so a mismatch does not print tens of MiB of image.
        EXPECT_TRUE(test::decodeAllFrames(sweep.concatenated()) == expected);
        core::Sha256 h;
        h.update(expected.data(), expected.size());
        EXPECT_EQ(sweep.hash, h.finishHex());
    }
}

TEST(StandardAcquisition, StopsAtTheLimitOfWhollyUnreadableBlocksInARow) {
    // Blocks 0 and 1 unreadable, 2 has one readable sector (the run starts again), 3 to 5
    // unreadable: the third of those reaches a limit of 3 before anything of it is written.
    SweepSource source(8 * kBlock);
    source.unreadableBlocks = {0, 1, 3, 4, 5};
    source.partlyReadableBlocks = {2};
    Sweep sweep;
    try {
        // The chunk is as large as the source, so no part can fill up before the stall and the
        // commit list must stay empty.
        sweep.run(source, 128 * MiB, 0, 3);
        FAIL() << "no stall";
    } catch (const SourceUnresponsiveError& e) {
        // The message counts from the first block of the run, 3 * 16 MiB = 50331648, not from the
        // block that reached the limit.
        EXPECT_STREQ(e.what(),
                     "3 read blocks in a row (48.00 MiB, starting at offset 50331648) returned nothing readable. "
                     "That usually means the USB bridge or the drive has stopped responding, not that this stretch "
                     "of the disk is bad. The capture is checkpointed; reconnect or power-cycle the drive and "
                     "resume.");
    }
    // Blocks 0 to 4 went to the writer. Block 5 completed the run of three and was not counted.
    EXPECT_EQ(sweep.position, 5 * kBlock);
    EXPECT_TRUE(sweep.commits.empty());

    // 0 never stops.
    SweepSource dead(4 * kBlock);
    // Four dead blocks fill exactly one 64 MiB part, and their zeros must reach the image like any
    // other data.
    dead.unreadableBlocks = {0, 1, 2, 3};
    Sweep unlimited;
    unlimited.run(dead, 64 * MiB, 0, 0);
    EXPECT_EQ(unlimited.position, 4 * kBlock);
    EXPECT_EQ(test::decodeAllFrames(unlimited.concatenated()), std::string(4 * kBlock, '\0'));
}

TEST(StandardAcquisitionDeathTest, APauseCommitsThePartEarlyAndTheImageStaysWhole) {
    // In this style the child starts the test binary anew and runs this test up to the statement,
    // rather than going on from a fork of a process that may have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    test::TempDir control;
    // The control directory is set in the child, so it cannot reach the tests that run after this
    // one. The resume marker is there from the start, so the pause can end without outside help.
    EXPECT_EXIT(
        {
            core::setControlDirectory(control.path());
            std::ofstream(control.path() / "pause") << "";
            std::ofstream(control.path() / "resume") << "";
            // 16 MiB blocks cut into 4 MiB frames: the pause after the first block finds its
            // last frame just ended (and, with the pool, maybe not yet written), so the early
            // part holds exactly four full frames.
            SweepSource source(40 * MiB);
            Sweep sweep;
            sweep.journal = test::sampleImageJournal();
            sweep.journal.source.size_bytes = 40 * MiB;
            sweep.journal.options.chunk_size = 64 * MiB;
            sweep.journal.options.frame_span_bytes = 4 * MiB;
            sweep.run(source, 64 * MiB, 4 * MiB, 0, 2);
            std::string parts;
            for (const archive::ChunkRecord& r : sweep.commits) {
                // Prints raw MiB and frame count per part. Without the pause the 40 MiB would fit
                // one 64 MiB part; with it they split into 16 MiB in 4 frames and 24 MiB in 6.
                parts += std::to_string(r.raw_covered / MiB) + ":" +
                         std::to_string(archive::readSeekTable(sweep.dir.path() / r.filename).entries.size()) + " ";
            }
            const bool whole = test::decodeAllFrames(sweep.concatenated()) == source.expectedBytes();
            std::fprintf(stderr, "%s%s %s %s\n", parts.c_str(), whole ? "whole" : "broken",
                         test::readFileText(sweep.dir.path() / "ARCHIVE_STATUS.txt").find("state=in_progress") == 0
                             ? "in_progress"
                             : "other",
                         fs::exists(control.path() / "pause") ? "pause-left" : "markers-reset");
            std::exit(0);
        },
        testing::ExitedWithCode(0), "16:4 24:6 whole in_progress markers-reset\n");
}

TEST(StandardAcquisition, WritesTheBytesOfTheSingleThreadedCut) {
    // Reading runs ahead on its own thread; what reaches the parts must not depend on it.
    struct Case {
        std::uint64_t size, chunk, span;
    };
    // The mix covers spans that do not divide a block (5 and 3 MiB), one frame per part (span 0),
    // a part of three blocks, a tail of one sector and a source smaller than a block.
    const Case cases[] = {
        {40 * MiB, 32 * MiB, 5 * MiB}, {32 * MiB, 16 * MiB, 0}, {20 * MiB + 512, 16 * MiB, 16 * MiB},
        {80 * MiB, 48 * MiB, 0},       {1 * MiB, 16 * MiB, 0},  {50 * MiB, 16 * MiB, 3 * MiB},
    };
    for (const std::int32_t workers : {1, 3}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(c.size) + " bytes, chunk " + std::to_string(c.chunk) + ", span " +
                         std::to_string(c.span) + ", workers " + std::to_string(workers));
            SweepSource source(c.size);
            Sweep sweep;
            sweep.run(source, c.chunk, c.span, 0, workers);
            // Rounds up: 50 MiB in 16 MiB chunks gives 4 parts, and 32 MiB gives exactly 2.
            EXPECT_EQ(sweep.commits.size(), (c.size + c.chunk - 1) / c.chunk);
            EXPECT_TRUE(sweep.partsAsCutAlone(source, c.span, workers));
            EXPECT_EQ(sweep.position, c.size);
            const std::string expected = source.expectedBytes();
            EXPECT_EQ(sweep.hash, core::sha256Hex(expected.data(), expected.size()));
        }
    }
}

TEST(StandardAcquisition, EachCommitJournalsOnlyTheUnreadableRegionsOfBlocksAlreadyCompressed) {
    // The reader is blocks ahead of the commit; the regions it meets there belong to later
    // parts.
    SweepSource source(6 * kBlock);
    source.unreadableBlocks = {1};
    source.partlyReadableBlocks = {4};
    Sweep sweep;
    sweep.run(source, 2 * kBlock, 0);
    // Regions are an offset and a length. Block 1 is lost whole; block 4 is lost from its second
    // sector on.
    const sources::BadRegion second{kBlock, kBlock};
    const sources::BadRegion fifth{4 * kBlock + 512, kBlock - 512};
    ASSERT_EQ(sweep.regionsAtCommit.size(), 3u);
    // The parts hold blocks 0-1, 2-3 and 4-5. Block 4's loss may appear only with the third part,
    // however early the reader met it; in an earlier journal it would describe data not yet
    // stored.
    EXPECT_EQ(sweep.regionsAtCommit[0], std::vector<sources::BadRegion>{second});
    EXPECT_EQ(sweep.regionsAtCommit[1], std::vector<sources::BadRegion>{second});
    EXPECT_EQ(sweep.regionsAtCommit[2], (std::vector<sources::BadRegion>{second, fifth}));
    EXPECT_TRUE(sweep.partsAsCutAlone(source, 0, 1));
}

TEST(StandardAcquisition, AReadFailureEndsTheSweepAfterTheBlocksBeforeIt) {
    // The fourth block's read fails: the first part (two blocks) stays committed, the third
    // block was compressed into the open part, which the sink deletes.
    for (const std::int32_t workers : {1, 3}) {
        SCOPED_TRACE(workers);
        SweepSource source(8 * kBlock);
        // Block 3 starts at 3 * 16 MiB = 50331648, the offset in the message. The error has to
        // reach the caller with its text unchanged.
        source.hookBlock = 3;
        source.hook = [] { throw DeviceDisconnectedError("the image file could not be read at offset 50331648"); };
        Sweep sweep;
        EXPECT_EQ(test::errorOf([&] { sweep.run(source, 2 * kBlock, 5 * MiB, 0, workers); }),
                  "the image file could not be read at offset 50331648");
        // The position counts the blocks handed to the writer, so it stands one block past what
        // the single committed part covers.
        EXPECT_EQ(sweep.position, 3 * kBlock);
        ASSERT_EQ(sweep.commits.size(), 1u);
        EXPECT_TRUE(sweep.partsAsCutAlone(source, 5 * MiB, workers));
        EXPECT_FALSE(fs::exists(sweep.dir.path() / "image.img.zst.part0002.partial"));
    }
}

TEST(StandardAcquisition, LogLinesOfTheReaderComeWithTheirBlock) {
    // A line logged while block 2 is read is written after block 1's part was committed, as
    // when one thread read and compressed.
    test::TempDir logDir;
    // The log stays open beyond this object, so it is closed below before the temporary directory
    // goes away.
    core::openArchiveLog(logDir.path());
    SweepSource source(4 * kBlock);
    source.hookBlock = 2;
    source.hook = [] { core::logWarn("reading the third block"); };
    Sweep sweep;
    std::vector<bool> loggedAtCommit;
    sweep.onCommit = [&] {
        const std::string log = test::readFileText(logDir.path() / "archive.log");
        loggedAtCommit.push_back(log.find("WARN  reading the third block") != std::string::npos);
    };
    // With a chunk of one block each commit stands for one block, so the flags below line up with
    // blocks 0 to 3.
    sweep.run(source, kBlock, 0);
    core::closeArchiveLog();
    // A line written straight from the reading thread could already be in the log at the first or
    // second commit, as the reader runs ahead of them.
    EXPECT_EQ(loggedAtCommit, (std::vector<bool>{false, false, true, true}));
}

TEST(StandardAcquisitionDeathTest, PausesAndCancelsMetWhileReadingAheadLeaveTheSingleThreadedBytes) {
    // The marker appears while the reader is at block k; the compressor meets it some blocks
    // later, at a block boundary, and pauses (or stops) only there.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const bool cancel : {false, true}) {
        // Block 1 puts the marker inside the first 64 MiB part, which is four blocks long; block 4
        // puts it at the start of the second.
        for (const std::uint64_t k : {1, 4}) {
            SCOPED_TRACE(std::string(cancel ? "cancel" : "pause") + " at block " + std::to_string(k));
            test::TempDir control;
            EXPECT_EXIT(
                {
                    core::setControlDirectory(control.path());
                    SweepSource source(12 * kBlock);
                    source.hookBlock = k;
                    source.hook = [&] { std::ofstream(control.path() / (cancel ? "cancel" : "pause")) << ""; };
                    Sweep sweep;
                    // The source rests while the capture is paused.
                    bool readWhilePaused = false;
                    source.everyRead = [&] {
                        // Looks at the status file on each read. Before the file exists the
                        // capture cannot have reported a pause, so such reads do not count.
                        const fs::path status = sweep.dir.path() / "ARCHIVE_STATUS.txt";
                        if (fs::exists(status) && test::readFileText(status).find("state=paused") == 0)
                            readWhilePaused = true;
                    };
                    sweep.journal = test::sampleImageJournal();
                    sweep.journal.source.size_bytes = 12 * kBlock;
                    sweep.journal.options.chunk_size = 64 * MiB;
                    sweep.journal.options.frame_span_bytes = 5 * MiB;
                    // The resume comes a while after the capture reports the pause.
                    std::thread resumer([&] {
                        const fs::path status = sweep.dir.path() / "ARCHIVE_STATUS.txt";
                        // With cancel set the loop ends at once, as no pause is to be resumed.
                        // Otherwise it waits up to 6000 * 10 ms, a minute, so a pause that never
                        // comes cannot hang the thread.
                        for (int i = 0; i < 6000 && !cancel; ++i) {
                            if (fs::exists(status) && test::readFileText(status).find("state=paused") == 0) {
                                // Holds the pause open long enough for a reader that did not rest
                                // to be caught by everyRead.
                                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                                std::ofstream(control.path() / "resume") << "";
                                return;
                            }
                            std::this_thread::sleep_for(std::chrono::milliseconds(10));
                        }
                    });
                    std::string outcome = "done";
                    try {
                        sweep.run(source, 64 * MiB, 5 * MiB, 0, 2);
                    } catch (const CancelledError& e) {
                        // Caught by its own type because it is not a std::exception. After a
                        // cancel the raw total may be any number of whole blocks; after a pause it
                        // must be the full twelve.
                        outcome = e.what();
                    }
                    resumer.join();
                    const bool asCut = sweep.partsAsCutAlone(source, 5 * MiB, 2);
                    const bool partialLeft = fs::exists(sweep.dir.path() / "image.img.zst.part0001.partial") ||
                                             fs::exists(sweep.dir.path() / "image.img.zst.part0002.partial") ||
                                             fs::exists(sweep.dir.path() / "image.img.zst.part0003.partial");
                    std::uint64_t raw = 0;
                    for (const archive::ChunkRecord& r : sweep.commits) raw += r.raw_covered;
                    std::fprintf(stderr, "%s %s %s %s %s\n", outcome.c_str(), asCut ? "as-cut" : "different",
                                 readWhilePaused ? "read-while-paused" : "rested",
                                 partialLeft ? "partial-left" : "no-partial",
                                 raw == (cancel ? raw : 12 * kBlock) && raw % kBlock == 0 ? "whole-blocks" : "torn");
                    std::exit(0);
                },
                testing::ExitedWithCode(0),
                cancel ? "cancelled by user during imaging as-cut rested no-partial whole-blocks\n"
                       : "done as-cut rested no-partial whole-blocks\n");
        }
    }
}

}  // namespace
}  // namespace ovl::capture
