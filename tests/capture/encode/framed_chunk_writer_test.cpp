#include "capture/encode/framed_chunk_writer.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "archive/seek_table.h"
#include "test_support/archive_tree.h"
#include "test_support/error_text.h"
#include "test_support/memory_block_source.h"
#include "test_support/temp_dir.h"
#include "test_support/zstd_chunks.h"

namespace ovl::capture {
namespace {
namespace fs = std::filesystem;

constexpr std::uint64_t U = 128 * 1024;  // the unit of the cases below

// One writer over a source of `units` units, recording what it commits.
struct Written {
    test::TempDir dir;
    std::string raw;
    std::vector<archive::ChunkRecord> commits;
    std::vector<std::uint64_t> inFlightOffsets;
    FramedChunkWriter writer;

    // With a worker pool, small jobs make a frame's last jobs still run when the next begins.
    Written(std::uint64_t units, std::uint64_t chunkUnits, std::uint64_t spanUnits, std::int32_t workers)
        : raw(test::patternBytes(static_cast<std::size_t>(units * U))),
          writer(
              ZstdEncoderSettings{1, workers, false, workers > 1 ? 512 * 1024 : 0, 0}, spanUnits * U, dir.path(),
              chunkUnits * U, "image.img.zst", units * U, {},
              [this](std::uint64_t offset, const std::string&, const std::string&, std::uint64_t) {
                  inFlightOffsets.push_back(offset);
              },
              [this](const archive::ChunkRecord& r) { commits.push_back(r); }) {
        // Half the pattern repeated, so that frames compress to different sizes.
        raw.replace(0, raw.size() / 2, std::string(raw.size() / 2, 'z'));
    }

    // The raw size of each frame of each committed part, in units, after checking that every
    // entry of the seek table is exactly one zstd frame decoding to the listed size.
    std::vector<std::vector<std::uint64_t>> frameUnits() const {
        std::vector<std::vector<std::uint64_t>> parts;
        for (const archive::ChunkRecord& r : commits) {
            const std::string bytes = test::readFileText(dir.path() / r.filename);
            const archive::SeekTable table = archive::readSeekTable(dir.path() / r.filename);
            std::vector<std::uint64_t> frames;
            std::size_t at = 0;
            for (const archive::SeekTableEntry& e : table.entries) {
                const std::string frame = bytes.substr(at, e.compressedSize);
                EXPECT_EQ(ZSTD_findFrameCompressedSize(frame.data(), frame.size()), e.compressedSize);
                EXPECT_EQ(test::decodeAllFrames(frame).size(), e.decompressedSize);
                at += e.compressedSize;
                frames.push_back(e.decompressedSize / U);
            }
            EXPECT_EQ(at + 8 * table.entries.size() + 17, bytes.size()) << r.filename;
            parts.push_back(frames);
        }
        return parts;
    }

    std::string decoded() const {
        std::string all;
        for (const archive::ChunkRecord& r : commits)
            all += test::decodeAllFrames(test::readFileText(dir.path() / r.filename));
        return all;
    }
};

TEST(FramedChunkWriter, CutsFramesAtTheSpanAndPartsAtTheChunkSizeWhereverTheWritesEnd) {
    using Frames = std::vector<std::vector<std::uint64_t>>;
    struct Case {
        const char* name;
        std::uint64_t units, chunk, span;
        std::vector<std::uint64_t> writes;          // units per write; the rest of the source in one last write
        std::vector<std::size_t> checkpointsAfter;  // write numbers (1-based) followed by a checkpoint
        Frames frames;                              // per part, in units
    };
    const Case cases[] = {
        {"writes crossing frames and parts", 13, 5, 2, {3, 3, 3, 3}, {}, {{2, 2, 1}, {2, 2, 1}, {2, 1}}},
        {"one write of everything", 13, 5, 2, {}, {}, {{2, 2, 1}, {2, 2, 1}, {2, 1}}},
        {"a span of 0 gives one frame per part", 12, 5, 0, {1, 1, 7}, {}, {{5}, {5}, {2}}},
        {"a source of whole chunks ends without an empty part", 10, 5, 5, {5}, {}, {{5}, {5}}},
        {"a checkpoint in the middle of a frame", 12, 5, 2, {3}, {1}, {{2, 1}, {2, 2, 1}, {2, 2}}},
        {"a checkpoint right after a frame ended", 12, 5, 2, {4}, {1}, {{2, 2}, {2, 2, 1}, {2, 1}}},
        {"a checkpoint right after a part was committed does nothing", 12, 5, 2, {5}, {1}, {{2, 2, 1}, {2, 2, 1}, {2}}},
        {"two checkpoints in a row", 6, 5, 2, {1, 2}, {1, 2, 2}, {{1}, {2}, {2, 1}}},
    };
    for (const Case& c : cases) {
        for (const std::int32_t workers : {1, 3}) {
            SCOPED_TRACE(std::string(c.name) + ", workers " + std::to_string(workers));
            Written w(c.units, c.chunk, c.span, workers);
            std::uint64_t at = 0;
            for (std::size_t i = 0; i <= c.writes.size(); ++i) {
                const std::uint64_t n = i < c.writes.size() ? c.writes[i] * U : w.raw.size() - at;
                w.writer.write(w.raw.data() + at, static_cast<std::size_t>(n));
                at += n;
                for (const std::size_t after : c.checkpointsAfter) {
                    if (after == i + 1) w.writer.checkpoint();
                }
            }
            w.writer.finish();
            EXPECT_EQ(w.frameUnits(), c.frames);
            EXPECT_TRUE(w.decoded() == w.raw);
            EXPECT_EQ(w.writer.committed(), w.commits);
            // Each part starts where the one before it ended.
            std::uint64_t offset = 0;
            ASSERT_EQ(w.inFlightOffsets.size(), w.commits.size());
            for (std::size_t i = 0; i < w.commits.size(); ++i) {
                EXPECT_EQ(w.inFlightOffsets[i], offset);
                offset += w.commits[i].raw_covered;
            }
            EXPECT_EQ(offset, w.raw.size());
            EXPECT_EQ(std::distance(fs::directory_iterator(w.dir.path()), fs::directory_iterator()),
                      static_cast<std::ptrdiff_t>(w.commits.size()));  // no ".partial" left
        }
    }
}

TEST(FramedChunkWriter, NothingFollowsTheSourcesEnd) {
    Written w(4, 2, 1, 1);
    w.writer.write(w.raw.data(), w.raw.size());
    // The last part stays open for finish, which commits it once.
    EXPECT_EQ(w.commits.size(), 1u);
    w.writer.finish();
    w.writer.finish();
    EXPECT_EQ(w.frameUnits(), (std::vector<std::vector<std::uint64_t>>{{1, 1}, {1, 1}}));

    Written beyond(4, 2, 1, 1);
    beyond.writer.write(beyond.raw.data(), beyond.raw.size());
    EXPECT_EQ(test::errorOf([&] { beyond.writer.write("x", 1); }), "cannot open a chunk beyond the source size");
}

}  // namespace
}  // namespace ovl::capture
