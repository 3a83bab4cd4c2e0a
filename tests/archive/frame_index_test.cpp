/*
 * Follows the frame index from the chunk files to the text file image.index and back: scanning a
 * chunk for its zstd frames, writing and reading the index, bounding its size, verifying it and
 * finding the entry for a raw offset. The scan finds the compressed ranges in the chunk itself,
 * while the raw ranges follow from the coverage and frame span the caller passes, so a test must
 * keep chunk files and manifest in step. Verification rebuilds the entries from the chunks and
 * compares them with the ones read.
 */
#include "archive/frame_index.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "base/tool_error.h"
#include "test_support/error_text.h"
#include "test_support/temp_dir.h"
#include "test_support/zstd_chunks.h"

namespace ovl::archive {
namespace {

using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

// Fixes the raw base offset at 0, which none of the expected messages mention. The result is empty
// if the scan succeeds.
std::string scanError(const fs::path& path, std::string_view name, std::uint64_t covered, std::uint64_t span) {
    return test::errorOf([&] { scanChunkFrames(path, name, 0, covered, span); });
}

// Binary mode keeps line ends as they are stored, so texts can be compared byte for byte. A file
// that cannot be opened gives an empty string, not an error.
std::string readFileText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Truncates, so a shorter text leaves nothing of the one a previous case wrote.
void writeText(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// A small archive: two chunks of frames with seek tables, and its manifest record.
struct SmallArchive {
    test::TempDir dir;
    ArchiveManifest manifest;
    // The uncompressed image that the chunks are cut from, one after the other.
    Bytes raw;

    // With the default span, 550000 bytes become a chunk of 300000 and one of 250000, each of
    // three frames. A test that passes another span changes the files and the manifest together.
    SmallArchive(std::uint64_t span = 100000) {
        raw = test::sampleRawBytes(550000, 9);
        manifest.format.frame_span_bytes = span;
        const std::size_t chunkRaw = 300000;
        for (std::size_t at = 0, n = 1; at < raw.size(); at += chunkRaw, ++n) {
            // The last chunk takes what is left: 550000 - 300000 = 250000.
            const std::size_t size = std::min(chunkRaw, raw.size() - at);
            const auto chunk = test::buildChunk(raw.data() + at, size, span, true);
            // The three zeros are fixed, so the part number has four digits only while `n` is
            // below 10; here it ends at 2.
            const std::string name = "image.img.zst.part000" + std::to_string(n);
            test::writeBytes(dir.path() / name, chunk.bytes);
            // The record keeps two sizes apart: the bytes of the compressed file, seek table
            // included, and the raw bytes it covers.
            manifest.chunks.push_back({name, chunk.bytes.size(), size, ""});
        }
    }
};

TEST(ScanChunkFrames, EntriesOfAChunkWithAndWithoutItsSeekTable) {
    test::TempDir dir;
    const Bytes raw = test::sampleRawBytes(600, 1);
    const auto with = test::buildChunk(raw.data(), raw.size(), 256, true);
    const auto without = test::buildChunk(raw.data(), raw.size(), 256, false);
    test::writeBytes(dir.path() / "with", with.bytes);
    test::writeBytes(dir.path() / "without", without.bytes);

    // The name given here is not the file's name on disk: entries carry the name passed in, and
    // the path serves only for reading. Both files must give equal entries, so a seek table
    // neither counts as a frame nor changes a range.
    const auto entries = scanChunkFrames(dir.path() / "with", "c/part1", 1000, 600, 256);
    EXPECT_EQ(entries, scanChunkFrames(dir.path() / "without", "c/part1", 1000, 600, 256));
    ASSERT_EQ(entries.size(), 3u);
    // Frames lie back to back, so each compressed offset is the sum of the compressed sizes before
    // it.
    std::uint64_t compressedAt = 0;
    // 600 raw bytes at a span of 256 leave 600 - 512 = 88 for the last frame.
    const std::uint64_t lengths[] = {256, 256, 88};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(entries[i].chunk_file, "c/part1");
        // Raw offsets count from the chunk's place in the image: 1000, 1256 and 1512.
        EXPECT_EQ(entries[i].raw_offset, 1000 + 256 * i);
        EXPECT_EQ(entries[i].raw_length, lengths[i]);
        EXPECT_EQ(entries[i].compressed_offset, compressedAt);
        EXPECT_EQ(entries[i].compressed_length, with.frames[i].compressedSize);
        compressedAt += with.frames[i].compressedSize;
    }
}

TEST(ScanChunkFrames, FrameSpanZeroOrLargerThanTheChunkMeansOneFrame) {
    test::TempDir dir;
    const Bytes raw = test::sampleRawBytes(5000, 2);
    test::writeBytes(dir.path() / "c", test::buildChunk(raw.data(), raw.size(), 0, true).bytes);
    // A span of 0 and one far above 5000 must both imply a single frame.
    for (const std::uint64_t span : {std::uint64_t{0}, std::uint64_t{1} << 30}) {
        const auto entries = scanChunkFrames(dir.path() / "c", "c", 7, 5000, span);
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].raw_offset, 7u);
        // The length comes from the coverage of 5000, not from the span, which would give 0 or 1
        // GiB.
        EXPECT_EQ(entries[0].raw_length, 5000u);
    }
}

TEST(ScanChunkFrames, ErrorTexts) {
    test::TempDir dir;
    const auto path = dir.path() / "chunk";
    const Bytes raw = test::sampleRawBytes(600, 4);
    const auto chunk = test::buildChunk(raw.data(), raw.size(), 256, true);
    // The second frame begins where the first ends, and this is the offset the message for the cut
    // chunk must name.
    const std::uint64_t secondFrame = chunk.frames[0].compressedSize;
    // Coverage and span can fail a sound file: the chunk of three frames is refused when 512
    // covered bytes at a span of 256 imply two. With no coverage at all there is no raw range to
    // give a frame, so that is an error of its own.
    struct Case {
        const char* what;
        Bytes file;
        std::uint64_t covered;
        std::uint64_t span;
        std::string message;
    } cases[] = {
        {"empty", {}, 600, 256, "chunk is empty: name"},
        {"only skippable frames", writeSeekTable(std::vector<SeekTableEntry>{}), 600, 256,
         "chunk contains no zstd frames: name"},
        {"three frames, coverage implies two", chunk.bytes, 512, 256,
         "chunk holds 3 zstd frames but its recorded coverage and frame span imply 2: name"},
        {"covers nothing", chunk.bytes, 0, 0, "cannot index a chunk that covers no raw bytes: name"},
        {"cut inside the second frame", Bytes(chunk.bytes.begin(), chunk.bytes.begin() + secondFrame + 10), 600, 256,
         "chunk contains a malformed or truncated zstd frame at offset " + std::to_string(secondFrame) + ": name"},
        {"garbage", Bytes(100, 0x41), 600, 256, "chunk contains a malformed or truncated zstd frame at offset 0: name"},
    };
    for (const auto& c : cases) {
        test::writeBytes(path, c.file);
        EXPECT_EQ(scanError(path, "name", c.covered, c.span), c.message) << c.what;
    }
    // The size is asked for first, so coverage and span play no part here.
    EXPECT_EQ(scanError(dir.path() / "missing", "name", 1, 1),
              "cannot size chunk " + (dir.path() / "missing").string() + ": No such file or directory");
}

// Sparse files: a frame header, block headers spread over a gigabyte, holes between them.
class SparseChunk {
public:
    explicit SparseChunk(const fs::path& path) : out_(path, std::ios::binary | std::ios::trunc) {}
    void put(std::uint64_t offset, const Bytes& bytes) {
        // Seeking past the end and writing there leaves a hole that reads as zeros, which keeps a
        // gigabyte of block content off the disk.
        out_.seekp(static_cast<std::streamoff>(offset));
        out_.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    // A zstd frame of raw blocks (content in holes) of `size` bytes in all, starting at `offset`.
    void rawBlockFrame(std::uint64_t offset, std::uint64_t size) {
        put(offset, {0x28, 0xB5, 0x2F, 0xFD, 0x00, 0x80});  // no checksum, window 2^26
        // The frame header above is six bytes long, so the first block header follows it directly.
        std::uint64_t at = offset + 6;
        const std::uint64_t end = offset + size;
        while (at < end) {
            // A block holds at most 128 KiB of content after its 3-byte header. For a frame of
            // 1000 bytes this gives 1000 - 6 - 3 = 991 in one last block. Each block must find at
            // least 3 bytes left, or the unsigned subtraction wraps.
            const std::uint64_t content = std::min<std::uint64_t>(128 * 1024, end - at - 3);
            const bool last = at + 3 + content == end;
            // Bit 0 marks the last block, bits 1 and 2 stay 0 for a raw block, and the size starts
            // at bit 3. For 991 bytes that is 991 * 8 + 1 = 7929, or 0x1EF9, stored low byte first
            // as F9 1E 00.
            const std::uint32_t header = static_cast<std::uint32_t>(content << 3) | (last ? 1u : 0u);
            put(at, {static_cast<std::uint8_t>(header), static_cast<std::uint8_t>(header >> 8),
                     static_cast<std::uint8_t>(header >> 16)});
            // The content is stepped over, not written. That holds for the last block too, so the
            // file ends short of the frame until the caller resizes it.
            at += 3 + content;
        }
    }

private:
    std::ofstream out_;
};

TEST(ScanChunkFrames, OneGibibyteScanLimit) {
    test::TempDir dir;
    const auto path = dir.path() / "big";
    constexpr std::uint64_t GiB = std::uint64_t{1} << 30;
    const std::string limit = " exceeds the 1.00 GiB scan limit; the archive is readable but cannot be indexed";

    // A frame of exactly 1 GiB is sized; the file then holds one more small frame.
    {
        // The inner scope ends the writer's life, which flushes and closes the file before it is
        // resized.
        SparseChunk chunk(path);
        chunk.rawBlockFrame(0, GiB);
        chunk.rawBlockFrame(GiB, 1000);
    }
    // Adds the content of the last block as a hole; without it the second frame would be cut
    // short.
    fs::resize_file(path, GiB + 1000);
    // 2 GiB at a span of 1 GiB imply two frames, which is the count the file holds. The second
    // frame really carries far fewer raw bytes, and the scan accepts that: it matches the number
    // of frames, not their content.
    const auto entries = scanChunkFrames(path, "big", 0, 2 * GiB, GiB);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].compressed_length, GiB);
    EXPECT_EQ(entries[1].compressed_offset, GiB);
    EXPECT_EQ(entries[1].compressed_length, 1000u);

    // One byte longer, with more than 1 GiB left: the scan limit.
    {
        SparseChunk chunk(path);
        chunk.rawBlockFrame(0, GiB + 1);
    }
    fs::resize_file(path, GiB + 1);
    // Coverage 1 with span 0 implies one frame, so the count cannot be what fails.
    EXPECT_EQ(scanError(path, "big", 1, 0), "a zstd frame at offset 0 in big" + limit);

    // A damaged frame with more than 1 GiB left reports the limit; with less, damage.
    {
        SparseChunk chunk(path);
        chunk.put(0, Bytes(8, 0x41));
    }
    // With more than 1 GiB left, an unreadable frame is not told apart from one that is merely too
    // long, so the limit is reported.
    fs::resize_file(path, GiB + 1);
    EXPECT_EQ(scanError(path, "big", 1, 0), "a zstd frame at offset 0 in big" + limit);
    // One byte less and the whole rest fits within the limit, so the same bytes are now called
    // damaged.
    fs::resize_file(path, GiB);
    EXPECT_EQ(scanError(path, "big", 1, 0), "chunk contains a malformed or truncated zstd frame at offset 0: big");
}

// A manifest of one chunk whose frames leave room for any index text the reading rules try: its
// file in `dir` is large enough to hold them.
ArchiveManifest roomyManifest(const fs::path& dir) {
    // A span of 1 and a coverage of 2^20 allow 2^20 frames by the manifest alone. The file on disk
    // bounds the index as well, so it is given its full size; it stays a hole, as reading an index
    // does not scan the chunk.
    ArchiveManifest manifest;
    manifest.format.frame_span_bytes = 1;
    manifest.chunks.push_back({"a", std::uint64_t{1} << 20, std::uint64_t{1} << 20, ""});
    test::writeBytes(dir / "a", Bytes());
    fs::resize_file(dir / "a", std::uint64_t{1} << 20);
    return manifest;
}

TEST(FrameIndexFile, HeaderAndLinesRoundTrip) {
    test::TempDir dir;
    ArchiveManifest manifest;
    manifest.format.frame_span_bytes = 256;
    // 512 covered bytes at a span of 256 make two frames, just enough for the two lines below. The
    // 105 bytes are the sum of their compressed lengths.
    manifest.chunks.push_back({"image.img.zst.part0001", 105, 512, ""});
    test::writeBytes(dir.path() / "image.img.zst.part0001", Bytes(105));
    // The second raw length is 2^64 - 1, the largest value a field can hold. It makes no sense for
    // this chunk, but reading checks the form of a line and leaves the comparison with the chunks
    // to verifyFrameIndex.
    const std::vector<FrameIndexEntry> entries = {
        {"image.img.zst.part0001", 0, 256, 0, 100},
        {"image.img.zst.part0001", 256, 18446744073709551615ull, 100, 5},
    };
    writeFrameIndex(dir.path(), entries);
    const std::string text = readFileText(dir.path() / "image.index");
    EXPECT_EQ(text,
              "# Ostrandvale sub-frame index, schema ostrandvale-frame-index-v1\n"
              "#\n"
              "# This file is an accelerator and nothing depends on it. Every\n"
              "# line below is derived from the chunk files themselves and can\n"
              "# be recomputed from them. If it is missing, damaged, or\n"
              "# disagrees with the chunks, ignore it and decompress from the\n"
              "# start of the chunk instead. No recovery procedure needs it.\n"
              "#\n"
              "# Each chunk is a sequence of independently decodable zstd\n"
              "# frames. To read raw image offset N, find the line whose\n"
              "# raw_offset..raw_offset+raw_length covers N, then decompress\n"
              "# compressed_length bytes starting at compressed_offset in that\n"
              "# chunk file. That frame decodes on its own:\n"
              "#   tail -c +<compressed_offset+1> chunk | head -c <compressed_length> | zstd -d\n"
              "#\n"
              "# chunk_file raw_offset raw_length compressed_offset compressed_length\n"
              "image.img.zst.part0001 0 256 0 100\n"
              "image.img.zst.part0001 256 18446744073709551615 100 5\n");
    EXPECT_EQ(readFrameIndex(dir.path(), manifest), entries);

    // Replaced whole: a link to the earlier file keeps the earlier bytes.
    fs::create_hard_link(dir.path() / "image.index", dir.path() / "earlier");
    // An index without entries is still written, as the header alone. Truncating the old file in
    // place would change the linked copy too, so the new text has to arrive as a new file.
    writeFrameIndex(dir.path(), {});
    EXPECT_EQ(readFileText(dir.path() / "earlier"), text);
    EXPECT_TRUE(readFrameIndex(dir.path(), manifest).empty());
    EXPECT_EQ(renderFrameIndex({}), text.substr(0, text.find("image.img")));
}

TEST(FrameIndexFile, ReadingRules) {
    test::TempDir dir;
    const auto path = dir.path() / "image.index";
    const std::string p = path.string();
    const std::string header = renderFrameIndex({});
    // An empty `error` means the text is read and `count` entries come back. The second entry of
    // the first case names a chunk the manifest lacks, and passes: only the form is judged.
    // 18446744073709551616 is 2^64, one more than fits. A line is a comment only if # is its first
    // character.
    struct Case {
        const char* what;
        std::string text;
        std::string error;
        std::size_t count;
    } cases[] = {
        {"crlf", header + "a 0 1 2 3\r\nb 1 1 5 3\r\n", "", 2},
        {"extra text after the fifth field", header + "a 0 1 2 3 and more\n", "", 1},
        {"tabs and runs of blanks", "a\t0  1\t\t2 3", "", 1},
        {"blank and comment lines anywhere", "\n#x\n\r\na 0 1 2 3\n", "", 1},
        {"four fields on the first data line", header + "a 0 1 2\n", "malformed frame index at line 17: " + p, 0},
        {"a word in a number field", header + "a 0 1 2 3\na 0 x 2 3\n", "malformed frame index at line 18: " + p, 0},
        {"a sign", "a 0 -1 2 3\n", "malformed frame index at line 1: " + p, 0},
        {"beyond 64 bits", "a 0 18446744073709551616 2 3\n", "malformed frame index at line 1: " + p, 0},
        {"a comment after blanks is a line", " # comment\n", "malformed frame index at line 1: " + p, 0},
        {"an endless line", std::string(100000, 'a'), "malformed frame index at line 1: " + p, 0},
    };
    // Leaves so much room that no case, not even the line of 100000 letters, is refused for its
    // size before the line rules apply.
    const ArchiveManifest manifest = roomyManifest(dir.path());
    for (const auto& c : cases) {
        writeText(path, c.text);
        try {
            EXPECT_EQ(readFrameIndex(dir.path(), manifest).size(), c.count) << c.what;
            // Reached only when nothing was thrown, so a case that expects an error fails here if
            // none comes.
            EXPECT_EQ(c.error, "") << c.what;
        } catch (const ToolError& e) {
            EXPECT_EQ(e.what(), c.error) << c.what;
        }
    }
    // The index is optional: no file reads as no entries, while a folder under its name is an
    // error.
    fs::remove(path);
    EXPECT_TRUE(readFrameIndex(dir.path(), manifest).empty());
    fs::create_directory(path);
    EXPECT_THROW(readFrameIndex(dir.path(), manifest), ToolError);
}

// The largest index the manifest's frames can have is read; a byte more, or a sparse file of any
// size, is refused by its size before a byte of it is read, and verify says why.
TEST(FrameIndexFile, IsNoLargerThanTheManifestsFramesAllow) {
    SmallArchive archive;
    const fs::path& dir = archive.dir.path();
    const fs::path path = dir / "image.index";
    const auto index = buildFrameIndex(dir, archive.manifest);
    // The count worked out from manifest and file sizes must equal the frames really found, as the
    // size limit rests on it.
    ASSERT_EQ(frameIndexFrames(dir, archive.manifest), index.size());
    // Every number at its widest, every line ended by a carriage return and a line feed.
    std::string widest = renderFrameIndex({});
    for (const FrameIndexEntry& entry : index) {
        widest += entry.chunk_file;
        // A space and twenty digits make 21 bytes a field. With a name of 22 characters and the
        // line end, a line is 22 + 4 * 21 + 2 = 108 bytes, so six lines add 648 to the header.
        for (int field = 0; field < 4; ++field) widest += " 18446744073709551615";
        widest += "\r\n";
    }
    ASSERT_EQ(widest.size(), largestFrameIndexBytes(dir, archive.manifest));
    const std::string refusal = path.string() + " is larger than an index of this archive's 6 frames can be (at most " +
                                std::to_string(widest.size()) + " bytes): it is damaged or not this archive's";
    // The cases share one path and run in order: the last one stretches the file the case before
    // it left.
    struct Case {
        const char* what;
        std::function<void()> make;
        std::string error;
        std::size_t count;
    } cases[] = {
        {"the index as written", [&] { writeFrameIndex(dir, index); }, "", 6},
        {"the widest honest index", [&] { writeText(path, widest); }, "", 6},
        {"a byte more", [&] { writeText(path, widest + "\n"); }, refusal, 0},
        {"a sparse 100 GiB file", [&] { fs::resize_file(path, std::uint64_t{100} << 30); }, refusal, 0},
    };
    for (const Case& c : cases) {
        c.make();
        // Stays 0 when the read throws, which is the count expected with a refusal.
        std::size_t count = 0;
        EXPECT_EQ(test::errorOf([&] { count = readFrameIndex(dir, archive.manifest).size(); }), c.error) << c.what;
        EXPECT_EQ(count, c.count) << c.what;
    }
    // The 100 GiB file is still in place. Verification reports the refusal in its result instead
    // of throwing, and calls the index present because a file is there.
    const FrameIndexCheck check = verifyFrameIndex(dir, archive.manifest);
    EXPECT_TRUE(check.present);
    EXPECT_FALSE(check.matches);
    EXPECT_EQ(check.message, refusal);

    // Coverage that no count of frames fits is held to what the chunk files on disk can hold:
    // 900 bytes hold no more than 100 of zstd's smallest frames, 450 no more than 50. A missing
    // file's frames are still listed, held to what the largest file present could hold; with no
    // file present, none.
    test::TempDir other;
    ArchiveManifest endless;
    endless.format.frame_span_bytes = 1;
    // The coverage is 2^64 - 1 at a span of 1, so only the size of the files can limit the count.
    for (const char* name : {"a", "b", "gone"}) endless.chunks.push_back({name, 900, ~std::uint64_t{0}, ""});
    EXPECT_EQ(frameIndexFrames(other.path(), endless), 0u);
    EXPECT_EQ(largestFrameIndexBytes(other.path(), endless), renderFrameIndex({}).size());
    test::writeBytes(other.path() / "a", Bytes(450));
    test::writeBytes(other.path() / "b", Bytes(900));
    // 50 for the file of 450 bytes, 100 for the one of 900, and 100 for the missing one, which is
    // granted as much as the largest file present.
    EXPECT_EQ(frameIndexFrames(other.path(), endless), 250u);
    // 150 lines with a one-letter name take 87 bytes each and 100 lines named "gone" take 90:
    // 13050 + 9000 = 22050 bytes after the header.
    EXPECT_EQ(largestFrameIndexBytes(other.path(), endless),
              renderFrameIndex({}).size() + 150 * (1 + 4 * 21 + 2) + 100 * (4 + 4 * 21 + 2));
    // A lost chunk of few frames counts its frames, not what the file beside it could hold.
    endless.chunks.back().raw_covered = 3;
    // 50 + 100 + 3: the coverage now implies fewer frames than the largest file could hold, and
    // the smaller number counts.
    EXPECT_EQ(frameIndexFrames(other.path(), endless), 153u);

    // A manifest whose frame span would let the index be of any size: the chunks' own sizes
    // bound it, and a sparse file far larger is refused by its size, not read.
    ArchiveManifest inflated = archive.manifest;
    inflated.format.frame_span_bytes = 1;
    for (ChunkRecord& chunk : inflated.chunks) chunk.raw_covered = std::uint64_t{1} << 40;
    // Emptying the file first drops the old index text, so what follows is one hole without any
    // data.
    fs::resize_file(path, 0);
    fs::resize_file(path, std::uint64_t{64} << 20);
    const std::string error = test::errorOf([&] { readFrameIndex(dir, inflated); });
    // Only the start is compared, because the number of frames that follows depends on how well
    // the sample data compressed.
    EXPECT_EQ(error.rfind(path.string() + " is larger than an index of this archive's ", 0), 0u) << error;
}

TEST(VerifyFrameIndex, Verdicts) {
    SmallArchive archive;
    const auto& dir = archive.dir.path();
    const auto index = buildFrameIndex(dir, archive.manifest);
    ASSERT_EQ(index.size(), 6u);  // 300000 = 3 x 100000; 250000 = 2 x 100000 + 50000
    EXPECT_EQ(index[3].chunk_file, "image.img.zst.part0002");
    // Raw offsets run on through the image and do not start again with the second chunk.
    EXPECT_EQ(index[3].raw_offset, 300000u);
    EXPECT_EQ(index[5].raw_length, 50000u);

    FrameIndexCheck check = verifyFrameIndex(dir, archive.manifest);
    EXPECT_FALSE(check.present);
    EXPECT_EQ(check.message, "no frame index present (optional)");

    // A file of header lines only has no entries and is judged like a missing one.
    writeText(dir / "image.index", renderFrameIndex({}));
    check = verifyFrameIndex(dir, archive.manifest);
    EXPECT_FALSE(check.present);
    EXPECT_EQ(check.message, "no frame index present (optional)");

    writeFrameIndex(dir, index);
    check = verifyFrameIndex(dir, archive.manifest);
    EXPECT_TRUE(check.present);
    EXPECT_TRUE(check.matches);
    EXPECT_EQ(check.frameCount, 6u);
    EXPECT_EQ(check.largestFrame, 100000u);
    EXPECT_EQ(check.message, "frame index matches the chunks");

    // Each changed line is caught at its position.
    for (std::size_t i = 0; i < index.size(); ++i) {
        // One field of one line is changed at a time, which makes 6 * 5 = 30 damaged indexes. The
        // changes are the smallest possible, so an entry has to match exactly in each of its five
        // fields.
        for (int field = 0; field < 5; ++field) {
            auto changed = index;
            auto& e = changed[i];
            switch (field) {
                case 0:
                    e.chunk_file += "x";
                    break;
                case 1:
                    e.raw_offset += 1;
                    break;
                case 2:
                    e.raw_length -= 1;
                    break;
                case 3:
                    e.compressed_offset += 1;
                    break;
                default:
                    e.compressed_length += 1;
                    break;
            }
            // Starts from a fresh copy of the good index, so no earlier change is carried along.
            writeFrameIndex(dir, changed);
            check = verifyFrameIndex(dir, archive.manifest);
            EXPECT_TRUE(check.present);
            EXPECT_FALSE(check.matches);
            // The count is given only for an index that matches, so a caller must look at
            // `matches` first.
            EXPECT_EQ(check.frameCount, 0u);
            EXPECT_EQ(check.message,
                      "frame index entry " + std::to_string(i + 1) + " disagrees with the chunk it describes");
        }
    }

    // The five entries left all agree with the chunks, so it is the count that gives the loss
    // away.
    auto shorter = index;
    shorter.pop_back();
    writeFrameIndex(dir, shorter);
    EXPECT_EQ(verifyFrameIndex(dir, archive.manifest).message, "frame index lists 5 frames but the chunks contain 6");

    // A reading error becomes the message of the result, unchanged.
    writeText(dir / "image.index", "a b\n");
    check = verifyFrameIndex(dir, archive.manifest);
    EXPECT_TRUE(check.present);
    EXPECT_EQ(check.message, "malformed frame index at line 1: " + (dir / "image.index").string());

    // A good index is put back so that the lost chunk alone decides. The entries cannot be rebuilt
    // without it, and this is reported as such, not as a disagreement.
    writeFrameIndex(dir, index);
    fs::remove(dir / "image.img.zst.part0002");
    check = verifyFrameIndex(dir, archive.manifest);
    EXPECT_TRUE(check.present);
    EXPECT_EQ(check.message, "cannot rebuild index from chunks: cannot size chunk " +
                                 (dir / "image.img.zst.part0002").string() + ": No such file or directory");
}

TEST(FindFrameEntry, Bisection) {
    // The list has a gap from 200 to 299 and, at 350, an entry of no length before one of ten
    // bytes with the same offset. The empty one covers nothing, so 350 has to lead to the last.
    const std::vector<FrameIndexEntry> entries = {
        {"a", 0, 100, 0, 1}, {"a", 100, 100, 1, 1}, {"b", 300, 50, 0, 1}, {"b", 350, 0, 1, 1}, {"b", 350, 10, 2, 1},
    };
    struct Case {
        std::uint64_t offset;
        int index;  // -1: none
    } cases[] = {
        {0, 0},    {99, 0},
        {100, 1},  {199, 1},
        {200, -1}, {299, -1},  // a gap
        {300, 2},  {349, 2},
        {350, 4},  {359, 4},  // equal neighbours: the last of them is asked
        {360, -1}, {18446744073709551615ull, -1},
    };
    for (const auto& c : cases) {
        const FrameIndexEntry* found = findFrameEntry(entries, c.offset);
        if (c.index < 0) {
            EXPECT_EQ(found, nullptr) << c.offset;
        } else {
            // Addresses are compared: the result points into the caller's own vector and is valid
            // only as long as that is.
            EXPECT_EQ(found, &entries[static_cast<std::size_t>(c.index)]) << c.offset;
        }
    }
    EXPECT_EQ(findFrameEntry({}, 0), nullptr);
    const std::vector<FrameIndexEntry> late = {{"a", 10, 5, 0, 1}};
    // An offset before the first entry has no candidate at all, and must not make the search step
    // in front of the list.
    EXPECT_EQ(findFrameEntry(late, 9), nullptr);
    EXPECT_EQ(findFrameEntry(late, 10), &late[0]);
    const std::vector<FrameIndexEntry> unsorted = {{"a", 0, 100, 0, 1}, {"a", 200, 100, 1, 1}, {"a", 100, 100, 2, 1}};
    // Each of these offsets lies inside one of the entries, and still nothing is found: the list
    // has to be sorted by raw offset, and one that is not gives no entry.
    for (const std::uint64_t offset : {0, 50, 150, 250}) EXPECT_EQ(findFrameEntry(unsorted, offset), nullptr);
    // Start plus length passes 2^64 and wraps to 84, so comparing the offset with that sum would
    // miss. The distance from the start, 15, is below 100 and shows that the entry covers it.
    const std::vector<FrameIndexEntry> top = {{"a", 18446744073709551600ull, 100, 0, 1}};
    EXPECT_EQ(findFrameEntry(top, 18446744073709551615ull), &top[0]);
}

}  // namespace
}  // namespace ovl::archive
