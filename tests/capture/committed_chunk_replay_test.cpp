/*
 * Replays committed parts through replayCommittedChunks and checks that the decoded bytes come
 * back whole and in order, or that a faulty part stops the replay with an exact message. Committed
 * produces real parts with FramedChunkWriter and keeps the records its commit callback receives,
 * so files and records start out in agreement. The refusal tests then break that agreement for the
 * second part. A case aimed at the decoder has to edit the record too, so that the size and hash
 * checks pass first.
 */
#include "capture/committed_chunk_replay.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "archive/file_hash.h"
#include "base/tool_error.h"
#include "capture/encode/framed_chunk_writer.h"
#include "platform/folder_boundary.h"
#include "test_support/archive_tree.h"
#include "test_support/memory_block_source.h"
#include "test_support/planted_links.h"
#include "test_support/temp_dir.h"

namespace ovl::capture {
namespace {
namespace fs = std::filesystem;

// The temporary stream closes at the end of the statement, so the file is complete when a caller
// hashes it next.
void writeFile(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Parts of 4, 4 and 1 units (a unit is 64 KiB), several frames each, as the capture writes them.
struct Committed {
    test::TempDir dir;
    std::string raw = test::patternBytes(9 * 65536);
    std::vector<archive::ChunkRecord> chunks;

    Committed() {
        // Nine units cut at 4 units per part give 4, 4 and 1, and a frame span of one unit gives
        // each part as many frames as it has units.
        FramedChunkWriter writer(ZstdEncoderSettings{1, 1, false, 0, 0}, 65536, dir.path(), 4 * 65536, "image.img.zst",
                                 raw.size(), {}, nullptr,
                                 [this](const archive::ChunkRecord& r) { chunks.push_back(r); });
        writer.write(raw.data(), raw.size());
        // The last part stays open until finish commits it; without this call chunks would lack
        // its third record.
        writer.finish();
    }
};

TEST(CommittedChunkReplay, FeedsEveryPartInOrderAndReportsProgressToTheTotal) {
    Committed c;
    ASSERT_EQ(c.chunks.size(), 3u);
    std::string replayed;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
    // The result is the number of raw bytes fed to the callback, here 9 * 65536 = 589824.
    const std::uint64_t n = replayCommittedChunks(
        c.dir.path(), c.chunks,
        [&](const void* d, std::size_t len) { replayed.append(static_cast<const char*>(d), len); },
        [&](std::uint64_t done, std::uint64_t total) { progress.emplace_back(done, total); });
    EXPECT_EQ(n, c.raw.size());
    EXPECT_TRUE(replayed == c.raw);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back().first, 9u * 65536);
    EXPECT_EQ(progress.back().second, 9u * 65536);

    std::uint64_t quiet = 0;
    // A null progress callback is allowed and does not change the result.
    EXPECT_EQ(replayCommittedChunks(
                  c.dir.path(), c.chunks, [&](const void*, std::size_t len) { quiet += len; }, nullptr),
              c.raw.size());
    EXPECT_EQ(quiet, c.raw.size());
}

TEST(CommittedChunkReplay, RefusesADamagedOrMisrecordedPart) {
    struct Case {
        const char* name;
        // Changes the second part's file and/or its record.
        void (*damage)(const fs::path& file, archive::ChunkRecord& record);
        std::string message;
    };
    const Case cases[] = {
        {"flipped byte",
         [](const fs::path& f, archive::ChunkRecord&) {
             std::string b = test::readFileText(f);
             // One flipped bit leaves the size as recorded, so the hash has to catch it.
             b[b.size() / 2] ^= 1;
             writeFile(f, b);
         },
         "committed chunk SHA-256 mismatch: image.img.zst.part0002"},
        {"wrong size", [](const fs::path&, archive::ChunkRecord& r) { r.compressed_size += 1; },
         "committed chunk size mismatch: image.img.zst.part0002"},
        {"missing file", [](const fs::path& f, archive::ChunkRecord&) { fs::remove(f); },
         "committed chunk size mismatch: image.img.zst.part0002"},
        {"last frame cut short, record edited to match",
         [](const fs::path& f, archive::ChunkRecord& r) {
             std::string b = test::readFileText(f);
             // Half a file with its true size and hash recorded passes both of those checks, which
             // leaves the decoder to notice the unfinished frame.
             b.resize(b.size() / 2);
             writeFile(f, b);
             r.compressed_size = b.size();
             r.sha256 = archive::sha256File(f);
         },
         "committed chunk contains an incomplete zstd frame: image.img.zst.part0002"},
        {"empty file, record edited to match",
         [](const fs::path& f, archive::ChunkRecord& r) {
             writeFile(f, "");
             // Zero bytes match a recorded size of 0 and their own hash, yet a part without a
             // frame still counts as incomplete.
             r.compressed_size = 0;
             r.sha256 = archive::sha256File(f);
         },
         "committed chunk contains an incomplete zstd frame: image.img.zst.part0002"},
        {"fewer bytes than recorded", [](const fs::path&, archive::ChunkRecord& r) { r.raw_covered += 1; },
         "committed chunk decoded-size mismatch: image.img.zst.part0002"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // Each case needs a new set, because the damage changes files and records.
        Committed c;
        // Index 1 is the second part, hence part0002 in each message. In the last case the record
        // claims 262145 raw bytes where the part decodes to 4 * 65536 = 262144.
        k.damage(c.dir.path() / c.chunks[1].filename, c.chunks[1]);
        try {
            replayCommittedChunks(
                c.dir.path(), c.chunks, [](const void*, std::size_t) {}, nullptr);
            ADD_FAILURE() << "accepted";
        } catch (const ToolError& e) {
            EXPECT_EQ(e.what(), k.message);
        }
    }
}

// Run inside the archive folder's boundary, the replay never reads a part through a link planted
// in its place.
TEST(CommittedChunkReplay, RefusesAPartReplacedByALink) {
    Committed c;
    const test::LinksPlantedIn planted(c.dir.path());
    const fs::path link = planted.toFile(c.chunks[1].filename);
    // The boundary has to stay alive through the replay, since the refusal expected below is the
    // one given inside it.
    const platform::FolderBoundary boundary(c.dir.path());
    try {
        replayCommittedChunks(
            c.dir.path(), c.chunks, [](const void*, std::size_t) {}, nullptr);
        ADD_FAILURE() << "accepted";
    } catch (const CommittedChunkError& e) {
        EXPECT_EQ(e.what(), test::LinksPlantedIn::refusal(link));
    }
    EXPECT_TRUE(planted.outsideUntouched());
}

}  // namespace
}  // namespace ovl::capture
