/*
 * Drives a ChunkSink through the life of its parts: the constructor announces and opens the first
 * one, writeCompressed appends bytes, commitChunk adds the seek table, renames the file and
 * reports the record, and openNextChunk goes on to the next. Recorder keeps what the two callbacks
 * deliver, so order and contents can be checked. The sink takes the caller's raw sizes as given,
 * which lets tests claim gigabytes while writing a few bytes. Further tests cover earlier records,
 * empty parts, errors, planted links and destruction with a part still open.
 */
#include "capture/encode/chunk_sink.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "archive/seek_table.h"
#include "base/tool_error.h"
#include "core/digest.h"
#include "platform/folder_boundary.h"
#include "test_support/archive_tree.h"
#include "test_support/error_text.h"
#include "test_support/small_tmpfs.h"
#include "test_support/temp_dir.h"

namespace ovl::capture {
namespace {
namespace fs = std::filesystem;

struct InFlight {
    std::uint64_t offset;
    std::string partial;
    std::string final;
    std::uint64_t intended;
    // Sampled during the callback, because the file appears soon after it and a later look could
    // not show the order.
    bool partialExisted;
};

// The callbacks capture this, so a Recorder must not move and must outlive the sink that uses it.
// The tests declare it before the sink, which makes it the last of the two to be destroyed.
struct Recorder {
    explicit Recorder(fs::path d) : dir(std::move(d)) {}
    fs::path dir;
    std::vector<InFlight> inFlight;
    std::vector<archive::ChunkRecord> commits;

    ChunkInFlightCallback onInFlight() {
        return
            [this](std::uint64_t offset, const std::string& partial, const std::string& final, std::uint64_t intended) {
                inFlight.push_back({offset, partial, final, intended, fs::exists(dir / partial)});
            };
    }
    ChunkCommitCallback onCommit() {
        return [this](const archive::ChunkRecord& r) { commits.push_back(r); };
    }
};

// No file stands behind such a record. A sink can still start from it, because the next part
// number and raw offset follow from the number of records and their raw sizes.
archive::ChunkRecord record(const std::string& name, std::uint64_t raw) {
    return {name, 100, raw, std::string(64, 'a')};
}

using test::errorOf;

TEST(ChunkPartName, FourDigitsAtLeast) {
    EXPECT_EQ(chunkPartName("image.img.zst", 1), "image.img.zst.part0001");
    EXPECT_EQ(chunkPartName("image.img.zst", 9999), "image.img.zst.part9999");
    // As text, part10000 sorts before part9999, so the order of parts must come from their numbers
    // or records and not from a sorted listing.
    EXPECT_EQ(chunkPartName("image.img.zst", 10000), "image.img.zst.part10000");
}

// A part of three frames: the seek table follows them, is counted in the record and hashed.
TEST(ChunkSink, CommitsAPartWithItsSeekTableFlushedAndRenamed) {
    test::TempDir tmp;
    Recorder rec(tmp.path());
    // 2500 raw bytes at 1000 per part make parts of 1000, 1000 and 500. The constructor opens the
    // first at once, so its announcement is already recorded on the next line.
    ChunkSink sink(tmp.path(), 1000, "image.img.zst", 2500, {}, rec.onInFlight(), rec.onCommit());
    ASSERT_EQ(rec.inFlight.size(), 1u);
    EXPECT_EQ(rec.inFlight[0].offset, 0u);
    EXPECT_EQ(rec.inFlight[0].partial, "image.img.zst.part0001.partial");
    EXPECT_EQ(rec.inFlight[0].final, "image.img.zst.part0001");
    EXPECT_EQ(rec.inFlight[0].intended, 1000u);
    EXPECT_FALSE(rec.inFlight[0].partialExisted);  // announced before the file exists
    EXPECT_TRUE(fs::exists(tmp.path() / "image.img.zst.part0001.partial"));

    const std::string frameA(30, 'A'), frameB(20, 'B'), frameC(11, 'C');
    sink.writeCompressed(frameA.data(), frameA.size());
    sink.writeCompressed(frameB.data(), frameB.size());
    sink.writeCompressed(frameC.data(), frameC.size());
    // An empty write with a null pointer is allowed and adds nothing to the file or its hash.
    sink.writeCompressed(nullptr, 0);
    // Each entry pairs a compressed with a raw size: 30 + 20 + 11 = 61 bytes were written, and 400
    // + 400 + 200 = 1000 raw bytes are covered.
    sink.commitChunk(1000, {{30, 400}, {20, 400}, {11, 200}});

    const fs::path final = tmp.path() / "image.img.zst.part0001";
    EXPECT_FALSE(fs::exists(tmp.path() / "image.img.zst.part0001.partial"));
    EXPECT_EQ(fs::status(final).permissions(), fs::perms(0644));
    const std::string bytes = test::readFileText(final);
    const std::vector<archive::SeekTableEntry> entries = {{30, 400}, {20, 400}, {11, 200}};
    const std::vector<std::uint8_t> table = archive::writeSeekTable(entries);
    // Eight bytes for each frame and 17 more make 41, so the whole part is 61 + 41 = 102 bytes
    // long.
    ASSERT_EQ(table.size(), 8u * 3 + 17);
    EXPECT_EQ(bytes, frameA + frameB + frameC + std::string(table.begin(), table.end()));
    ASSERT_EQ(rec.commits.size(), 1u);
    // Size and hash describe the file as it lies on disk, so it can be verified later without
    // parsing the seek table.
    EXPECT_EQ(rec.commits[0], (archive::ChunkRecord{"image.img.zst.part0001", bytes.size(), 1000,
                                                    core::sha256Hex(bytes.data(), bytes.size())}));
    EXPECT_EQ(sink.rawOffset(), 1000u);
    EXPECT_EQ(sink.committed(), rec.commits);
    EXPECT_FALSE(sink.partOpen());
    sink.commitChunk(1000, {{1, 1000}});  // no part open: nothing happens
    EXPECT_EQ(rec.commits.size(), 1u);

    // The next part starts after the committed one; the last is announced with what is left.
    sink.openNextChunk();
    sink.writeCompressed("x", 1);
    sink.commitChunk(1000, {{1, 1000}});
    sink.openNextChunk();
    ASSERT_EQ(rec.inFlight.size(), 3u);
    EXPECT_EQ(rec.inFlight[2].offset, 2000u);
    EXPECT_EQ(rec.inFlight[2].final, "image.img.zst.part0003");
    // 2500 - 2000 = 500: the announced size is capped by what the source has left.
    EXPECT_EQ(rec.inFlight[2].intended, 500u);
}

// Parts long enough that their pages are sent to the device while they are written: the bytes,
// the record and the next part are as for a short part.
TEST(ChunkSink, LongPartsSentToTheDeviceAsTheyGrowKeepEveryByte) {
    test::TempDir tmp;
    Recorder rec(tmp.path());
    constexpr std::uint64_t MiB = 1ull << 20;
    // Each part claims 1000 MiB of raw data although far less is written, and two of them use up
    // the 2000 MiB source.
    ChunkSink sink(tmp.path(), 1000 * MiB, "image.img.zst", 2000 * MiB, {}, rec.onInFlight(), rec.onCommit());
    // The extra 7 bytes make the pieces end at uneven offsets in the file instead of on page
    // boundaries.
    std::string piece(3 * MiB + 7, '\0');
    // i * 131 repeats after 256 bytes; adding i / 4099 shifts the pattern every 4099 bytes, so
    // neighbouring pages differ.
    for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>((i * 131 + i / 4099) & 0xFF);
    std::string written;
    for (int part = 0; part < 2; ++part) {
        written.clear();
        for (int i = 0; i < 23; ++i) {  // about 69 MiB: one start of the writeback and a tail
            // Marks each piece with its number, so that lost, repeated or swapped pieces change
            // the bytes. Adding part makes the second file differ from the first.
            piece[0] = static_cast<char>(i + part);
            sink.writeCompressed(piece.data(), piece.size());
            written += piece;
        }
        // The claimed compressed size, 4 << 32 or 16 GiB, does not fit the 32-bit field of a seek
        // table entry, so the table is left out and the file equals written.
        sink.commitChunk(1000 * MiB, {{4ull << 32, 1000 * MiB}});  // no seek table: the bytes alone
        const fs::path final = tmp.path() / chunkPartName("image.img.zst", part + 1);
        ASSERT_EQ(rec.commits.size(), static_cast<std::size_t>(part + 1));
        EXPECT_EQ(rec.commits.back(), (archive::ChunkRecord{final.filename().string(), written.size(), 1000 * MiB,
                                                            core::sha256Hex(written.data(), written.size())}));
        EXPECT_TRUE(test::readFileText(final) == written) << final;
        // The second part reaches the end of the source at 2000 MiB, where another open would
        // throw.
        if (part == 0) sink.openNextChunk();
    }
}

TEST(ChunkSink, ContinuesAfterTheCommittedRecordsOfEarlierRuns) {
    test::TempDir tmp;
    Recorder rec(tmp.path());
    // Three records of 100 raw bytes put the sink at part 4 and offset 300. Their files are not in
    // the folder, and the constructor does not need them.
    ChunkSink sink(tmp.path(), 100, "image.img.zst", 1000,
                   {record("image.img.zst.part0001", 100), record("image.img.zst.part0002", 100),
                    record("image.img.zst.part0003", 100)},
                   rec.onInFlight(), rec.onCommit());
    EXPECT_EQ(sink.partNumber(), 4);
    EXPECT_EQ(sink.partName(), "image.img.zst.part0004");
    EXPECT_EQ(sink.rawOffset(), 300u);
    ASSERT_EQ(rec.inFlight.size(), 1u);
    EXPECT_EQ(rec.inFlight[0].offset, 300u);
    EXPECT_EQ(sink.committed().size(), 3u);
}

TEST(ChunkSink, APartWithoutBytesIsDeletedAndReportedToNobody) {
    test::TempDir tmp;
    Recorder rec(tmp.path());
    ChunkSink sink(tmp.path(), 100, "image.img.zst", 1000, {}, rec.onInFlight(), rec.onCommit());
    sink.commitChunk(100, {});  // even with raw bytes counted, nothing was written
    // The constructor had already created the partial file, so the commit has to remove it. The
    // raw offset stays at 0, because no committed part covers those bytes.
    EXPECT_TRUE(fs::is_empty(tmp.path()));
    EXPECT_TRUE(rec.commits.empty());
    EXPECT_EQ(sink.rawOffset(), 0u);
}

TEST(ChunkSink, AFrameOfFourGiBOrMoreLeavesThePartWithoutSeekTable) {
    test::TempDir tmp;
    Recorder rec(tmp.path());
    // 5 GiB exceeds the 32-bit limit of a seek table entry, this time through the raw size; the
    // compressed size of 4 would fit.
    const std::uint64_t big = 5ull << 30;
    ChunkSink sink(tmp.path(), big, "image.img.zst", big, {}, rec.onInFlight(), rec.onCommit());
    sink.writeCompressed("zstd", 4);
    sink.commitChunk(big, {{4, big}});
    ASSERT_EQ(rec.commits.size(), 1u);
    // Four bytes are the written data alone; a table with one entry would have added 8 + 17.
    EXPECT_EQ(rec.commits[0].compressed_size, 4u);
    EXPECT_EQ(test::readFileText(tmp.path() / "image.img.zst.part0001"), "zstd");
}

TEST(ChunkSink, FailuresNameTheirFiles) {
    test::TempDir tmp;
    EXPECT_EQ(errorOf([&] {
                  // The records already cover 300 of 300 bytes, so the open done by the
                  // constructor has nothing left to take.
                  ChunkSink s(tmp.path(), 100, "image.img.zst", 300,
                              {record("a", 100), record("b", 100), record("c", 100)}, {}, {});
              }),
              "cannot open a chunk beyond the source size");
    const fs::path missing = tmp.path() / "missing";
    // The sink does not create its folder, and empty callbacks are accepted.
    EXPECT_EQ(errorOf([&] { ChunkSink s(missing, 100, "image.img.zst", 300, {}, {}, {}); }),
              "failed to open for writing: " + (missing / "image.img.zst.part0001.partial").string());
    // An error of the in-flight callback (the journal save) stops the part before its file.
    EXPECT_EQ(errorOf([&] {
                  ChunkSink s(tmp.path(), 100, "image.img.zst", 300, {},
                              [](std::uint64_t, const std::string&, const std::string&, std::uint64_t) {
                                  throw ToolError("journal save failed");
                              },
                              {});
              }),
              "journal save failed");
    // The folder is still empty after the failed constructors, so none of them left a partial file
    // behind.
    EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST(ChunkSink, AFullDestinationIsReportedWithTheSystemsReason) {
    // The parts go to a small file system that is full: the message must say why, for a large
    // write and for a small one.
    test::TempDir tmp;
    const fs::path mountPoint = tmp.path() / "small";
    const test::SmallTmpfs small(mountPoint, "64k");
    // Mounting needs rights that a normal user may lack, so the test is skipped there instead of
    // failing.
    if (!small.mounted()) GTEST_SKIP() << "skipped: cannot mount a small tmpfs here";
    {
        std::ofstream filler(mountPoint / "filler", std::ios::binary);
        const std::string block(4096, 'f');
        // Up to 64 * 4096 bytes, 256 KiB, are offered to a 64 KiB file system, and the loop ends
        // early once the stream fails. The end of the block closes the file before a sink starts.
        for (int i = 0; i < 64 && filler; ++i) filler.write(block.data(), block.size());
    }

    const std::string reason = " (errno 28: No space left on device)";
    struct Case {
        const char* name;
        std::size_t bytes;
    } cases[] = {{"a large write", 4u << 20}, {"a small write", 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChunkSink sink(mountPoint, 8u << 20, "image.img.zst", 8u << 20, {}, {}, {});
        const std::string bytes(c.bytes, 'x');
        // Both calls are inside errorOf, because a small write may be accepted at first and fail
        // only when the commit sends it to the file.
        const std::string error = errorOf([&] {
            sink.writeCompressed(bytes.data(), bytes.size());
            sink.commitChunk(bytes.size(), {{bytes.size(), bytes.size()}});
        });
        // The message gives the final name of the part, although the bytes go to its .partial
        // file.
        EXPECT_EQ(error, "write failed on " + (mountPoint / "image.img.zst.part0001").string() + reason);
    }
}

// The capture may run as root in a folder others can write: a link planted under a part's name
// is refused, and what it points to keeps its bytes.
TEST(ChunkSink, NeverWritesThroughALinkPlantedAsThePart) {
    test::TempDir tmp;
    const fs::path outside = tmp.path() / "outside";
    std::ofstream(outside) << "keep\n";
    const fs::path archive = tmp.path() / "archive";
    fs::create_directories(archive);
    // The link sits under the .partial name, since that is the name the sink opens for writing.
    fs::create_symlink(outside, archive / "image.img.zst.part0001.partial");
    EXPECT_EQ(errorOf([&] { ChunkSink s(archive, 100, "image.img.zst", 300, {}, {}, {}); }),
              "failed to open for writing: " + (archive / "image.img.zst.part0001.partial").string());
    EXPECT_EQ(test::readFileText(outside), "keep\n");
    // Inside the folder's boundary, as the capture runs, the refusal names the link.
    const platform::FolderBoundary boundary(archive);
    EXPECT_EQ(
        errorOf([&] { ChunkSink s(archive, 100, "image.img.zst", 300, {}, {}, {}); }),
        "archive member path passes through a symbolic link: " + (archive / "image.img.zst.part0001.partial").string());
    EXPECT_EQ(test::readFileText(outside), "keep\n");
}

TEST(ChunkSink, DestructionDeletesTheOpenPartialFile) {
    test::TempDir tmp;
    {
        ChunkSink sink(tmp.path(), 100, "image.img.zst", 300, {}, {}, {});
        sink.writeCompressed("abc", 3);
        EXPECT_TRUE(fs::exists(sink.partialPath()));
    }
    EXPECT_TRUE(fs::is_empty(tmp.path()));
    {
        // Given up (a cancel, an error) with megabytes still queued for the writing thread: the
        // thread stops and the part goes, nothing committed.
        Recorder rec(tmp.path());
        ChunkSink sink(tmp.path(), 100, "image.img.zst", 300, {}, {}, rec.onCommit());
        const std::string piece(3u << 20, 'q');
        // Eight pieces of 3 MiB, 24 MiB in quick calls, can outrun the writing thread, so that the
        // destructor finds work still queued.
        for (int i = 0; i < 8; ++i) sink.writeCompressed(piece.data(), piece.size());
        EXPECT_TRUE(rec.commits.empty());
    }
    EXPECT_TRUE(fs::is_empty(tmp.path()));
    {
        ChunkSink sink(tmp.path(), 100, "image.img.zst", 300, {}, {}, {});
        sink.writeCompressed("abc", 3);
        // After the commit no part is open, so the destructor has nothing to delete.
        sink.commitChunk(100, {{3, 100}});
    }
    // A committed part survives its sink.
    EXPECT_TRUE(fs::exists(tmp.path() / "image.img.zst.part0001"));
    // Exactly one entry shows that the two earlier sinks left nothing in the shared folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace ovl::capture
