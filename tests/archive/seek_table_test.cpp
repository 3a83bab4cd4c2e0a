#include "archive/seek_table.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/tool_error.h"
#include "core/byte_order.h"
#include "test_support/error_text.h"
#include "test_support/temp_dir.h"
#include "test_support/zstd_chunks.h"

namespace ovl::archive {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::string readError(const std::filesystem::path& path) {
    return test::errorOf([&] { readSeekTable(path); });
}

// A table with the given count, descriptor and entry bytes, framed as a writer would frame it.
Bytes tableBytes(std::uint32_t count, std::uint8_t descriptor, const Bytes& entries) {
    Bytes out;
    core::appendLe32(out, kSeekTableSkippableMagic);
    core::appendLe32(out, static_cast<std::uint32_t>(entries.size() + 9));
    out.insert(out.end(), entries.begin(), entries.end());
    core::appendLe32(out, count);
    out.push_back(descriptor);
    core::appendLe32(out, kSeekableMagic);
    return out;
}

TEST(WriteSeekTable, ExactBytes) {
    EXPECT_EQ(writeSeekTable({}),
              (Bytes{0x5E, 0x2A, 0x4D, 0x18, 0x09, 0, 0, 0, 0, 0, 0, 0, 0, 0xB1, 0xEA, 0x92, 0x8F}));
    const SeekTableEntry one[] = {{100, 256}};
    EXPECT_EQ(writeSeekTable(one), (Bytes{0x5E, 0x2A, 0x4D, 0x18, 0x11, 0, 0, 0, 0x64, 0,    0,    0,   0x00,
                                          0x01, 0,    0,    1,    0,    0, 0, 0, 0xB1, 0xEA, 0x92, 0x8F}));
}

TEST(WriteSeekTable, FrameCountLimit) {
    EXPECT_EQ(seekTableByteCount(536870910), 4294967297u);  // frame size 4,294,967,289
    try {
        seekTableByteCount(536870911);
        ADD_FAILURE();
    } catch (const ToolError& e) {
        EXPECT_STREQ(e.what(), "seek table would need more than 4 GiB");
    }
}

TEST(ReadSeekTable, PresentAbsentAndRoundTrip) {
    test::TempDir dir;
    const auto path = dir.path() / "chunk";
    const std::vector<SeekTableEntry> frames = {{1, 2}, {0xFFFFFFFF, 0x80000000}, {0, 0}};
    struct Case {
        const char* what;
        Bytes file;
        bool present;
        std::vector<SeekTableEntry> entries;
    } cases[] = {
        {"empty file", {}, false, {}},
        {"16 bytes", Bytes(16, 0), false, {}},
        {"no seekable magic", Bytes(100, 0x8F), false, {}},
        {"empty table alone", writeSeekTable({}), true, {}},
        {"frames then table",
         [&] {
             Bytes b(1000, 0x28);
             const Bytes t = writeSeekTable(frames);
             b.insert(b.end(), t.begin(), t.end());
             return b;
         }(),
         true, frames},
        {"checksum flag: 12-byte entries, checksums skipped",
         tableBytes(2, 0x80, {7, 0, 0, 0, 8, 0, 0, 0, 0xDE, 0xAD, 0xBE, 0xEF, 9, 0, 0, 0, 10, 0, 0, 0, 1, 2, 3, 4}),
         true,
         {{7, 8}, {9, 10}}},
        {"descriptor bits 0 and 1 ignored", tableBytes(0, 0x03, {}), true, {}},
    };
    for (const auto& c : cases) {
        test::writeBytes(path, c.file);
        const SeekTable table = readSeekTable(path);
        EXPECT_EQ(table.present, c.present) << c.what;
        EXPECT_EQ(table.entries, c.entries) << c.what;
        // The in-memory parser agrees when given the table's bytes.
        if (c.present) {
            const std::size_t n = 17 + c.entries.size() * (c.file[c.file.size() - 5] & 0x80 ? 12 : 8);
            const SeekTable parsed = parseSeekTable(std::span(c.file).last(n));
            EXPECT_EQ(parsed.entries, c.entries) << c.what;
        }
    }
}

TEST(ReadSeekTable, ErrorTexts) {
    test::TempDir dir;
    const auto path = dir.path() / "chunk";
    const std::string p = path.string();
    Bytes badSkippable = writeSeekTable({});
    badSkippable[0] = 0x5F;  // another skippable magic is not the seek table's
    Bytes badSize = writeSeekTable({});
    badSize[4] = 0x0A;
    Bytes tooMany(39, 0);
    core::appendLe32(tooMany, 4);  // 4 * 8 + 17 = 49 > 48
    tooMany.push_back(0);
    core::appendLe32(tooMany, kSeekableMagic);
    Bytes lookalike(64, 0x11);  // a chunk whose last bytes happen to be the seekable magic
    core::appendLe32(lookalike, kSeekableMagic);
    struct Case {
        const char* what;
        Bytes file;
        std::string message;
    } cases[] = {
        {"reserved bit 2", tableBytes(0, 0x04, {}), "seek table descriptor has reserved bits set"},
        {"reserved bit 6", tableBytes(0, 0x40, {}), "seek table descriptor has reserved bits set"},
        {"reserved bits with checksum flag", tableBytes(0, 0xFC, {}), "seek table descriptor has reserved bits set"},
        {"count beyond the file", tooMany, "seek table claims more frames than the file holds: " + p},
        {"checksum entries beyond the file", tableBytes(2, 0x80, Bytes(16, 0)),
         "seek table claims more frames than the file holds: " + p},
        {"not a skippable frame", badSkippable, "seek table is not inside a zstd skippable frame"},
        {"frame size disagrees", badSize, "seek table's frame size disagrees with its footer"},
        {"damaged lookalike", lookalike, "seek table claims more frames than the file holds: " + p},
        {"lookalike with a small count",
         [] {
             Bytes b(64, 0x11);
             core::appendLe32(b, 2);
             b.push_back(0);
             core::appendLe32(b, kSeekableMagic);
             return b;
         }(),
         "seek table is not inside a zstd skippable frame"},
    };
    for (const auto& c : cases) {
        test::writeBytes(path, c.file);
        EXPECT_EQ(readError(path), c.message) << c.what;
    }
    EXPECT_EQ(readError(dir.path() / "missing"), "cannot open chunk: " + (dir.path() / "missing").string());
}

TEST(ReadSeekTable, ZstdDecodesAChunkEndingWithItsTable) {
    test::TempDir dir;
    const auto raw = test::sampleRawBytes(300000, 7);
    const auto chunk = test::buildChunk(raw.data(), raw.size(), 65536, true);
    test::writeBytes(dir.path() / "chunk.zst", chunk.bytes);
    const SeekTable table = readSeekTable(dir.path() / "chunk.zst");
    EXPECT_TRUE(table.present);
    EXPECT_EQ(table.entries, chunk.frames);
    ASSERT_EQ(chunk.frames.size(), 5u);

    const std::string command =
        "zstd -q -d -c '" + (dir.path() / "chunk.zst").string() + "' > '" + (dir.path() / "raw").string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    EXPECT_EQ(test::readFileBytes(dir.path() / "raw"), raw);
}

}  // namespace
}  // namespace ovl::archive
