// Volumes from the test builder: the structures no tool on this machine writes (metadata
// partitions, sparing tables, files in an overwritable volume) and damage to them.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "fs/udf/udf_reader.h"
#include "test_support/error_text.h"
#include "test_support/external_tools.h"
#include "test_support/memory_image_source.h"
#include "test_support/temp_dir.h"
#include "test_support/volume_walk.h"
#include "udf_test_volume.h"

namespace ovl::fs::udf {
namespace {

using test::UdfTestEntry;
using test::UdfTestVolume;

// Repeatable test bytes that differ from block to block. i * 7 alone repeats every 256 bytes and
// would make all blocks of a file equal; i / 251 shifts them. With seed 1, byte 0 is 1 and byte
// 2048 is 0 + 1 + 8 = 9, so a reader that swaps blocks is caught.
std::vector<std::uint8_t> pattern(std::size_t length, int seed) {
    std::vector<std::uint8_t> bytes(length);
    for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + seed + i / 251);
    return bytes;
}

UdfTestEntry file(std::string name, std::vector<std::uint8_t> data, bool embedded = false) {
    UdfTestEntry entry;
    entry.name = std::move(name);
    entry.data = std::move(data);
    entry.embedded = embedded;
    return entry;
}

UdfTestEntry folder(std::string name, std::vector<UdfTestEntry> children) {
    UdfTestEntry entry;
    entry.name = std::move(name);
    entry.directory = true;
    entry.children = std::move(children);
    return entry;
}

// A tree with data in whole and partial blocks, embedded data, an empty file, a 16-bit name
// and a nested folder.
std::vector<UdfTestEntry> sampleTree(std::uint32_t blockSize) {
    // With 2048-byte blocks whole.bin is 4096 bytes, exactly two blocks, and partial.bin is 2148,
    // ending 100 bytes into its second. The omega is U+03A9, which an 8-bit name cannot hold.
    // Other tests count the five root entries, so adding one here changes their expectations.
    return {file("whole.bin", pattern(2 * blockSize, 1)), file("partial.bin", pattern(blockSize + 100, 2)),
            file("tiny.txt", pattern(40, 3), true), file("empty.bin", {}),
            folder("sub", {file("\xCE\xA9mega.txt", pattern(300, 4))})};
}

// The tree's lines as walkVolume writes them.
void expectedLines(const std::vector<UdfTestEntry>& entries, const std::string& parent,
                   std::vector<std::string>& lines) {
    // Goes depth first and appends to lines; the root gets no line of its own. The folder "sub"
    // gives "d", a tab and "sub", then its file follows under the path "sub/..." with size and
    // SHA-256.
    for (const UdfTestEntry& e : entries) {
        const std::string path = parent.empty() ? e.name : parent + "/" + e.name;
        if (e.directory) {
            lines.push_back("d\t" + path);
            expectedLines(e.children, path, lines);
        } else {
            lines.push_back("f\t" + path + "\t" + std::to_string(e.data.size()) + "\t" +
                            core::sha256Hex(e.data.data(), e.data.size()));
        }
    }
}

// Takes the bytes by value, so a test can go on damaging the builder's image while a reader is
// open on the earlier state.
struct Opened {
    explicit Opened(std::vector<std::uint8_t> bytes)
        : image(std::move(bytes)), reader(image, {1, 0, image.size(), "UDF"}) {}
    // Must stay before reader, whose initialiser calls image.size().
    test::MemoryImageSource image;
    UdfReader reader;
};

// Reports the error of the constructor alone, as the reader is dropped at once. Damage that shows
// only in a listing or a layout has to be tested through Opened.
std::string openError(const std::vector<std::uint8_t>& bytes) {
    test::MemoryImageSource image(bytes);
    return test::errorOf([&] { UdfReader reader(image, {1, 0, image.size(), "UDF"}); });
}

// Set the options and root of the volume first, because build() runs here. The expected lines come
// from the same root, so the tree that went into the image must come back out.
void expectWalk(UdfTestVolume& volume) {
    Opened opened(volume.build());
    std::vector<std::string> lines;
    test::walkVolume(opened.reader, opened.image, opened.reader.resolve(""), lines);
    std::vector<std::string> expected;
    expectedLines(volume.root, "", expected);
    std::sort(lines.begin(), lines.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(lines, expected);
    // This call throws when the space bitmap cannot be used, so passing means the bitmap was
    // accepted in this layout too.
    EXPECT_NO_THROW(opened.reader.allocatedRanges());
}

TEST(UdfSynthetic, VolumesOfEveryLayoutWalkToTheirFiles) {
    const struct {
        const char* name;
        std::uint32_t blockSize;
        bool metadata;
        bool sparable;
    } cases[] = {
        {"plain 2048", 2048, false, false},        {"plain 512", 512, false, false}, {"plain 4096", 4096, false, false},
        {"metadata partition", 2048, true, false}, {"sparable", 2048, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UdfTestVolume volume;
        volume.blockSize = c.blockSize;
        volume.metadataPartition = c.metadata;
        volume.sparable = c.sparable;
        // Metadata partitions came with UDF 2.50, so that layout declares 0x0250; the others
        // declare 2.01.
        volume.revision = c.metadata ? 0x0250 : 0x0201;
        volume.root = sampleTree(c.blockSize);
        expectWalk(volume);
    }
}

// The builder's volumes are what udfinfo reads too: a closed volume with the free blocks of its
// space bitmap.
TEST(UdfSynthetic, UdfinfoReadsTheBuilderVolume) {
    if (!test::haveProgram("udfinfo")) GTEST_SKIP() << "skipped: udfinfo is not installed";
    UdfTestVolume volume;
    volume.root = sampleTree(volume.blockSize);
    // build() has to come before volume.image is written out below, so that udfinfo and the reader
    // see the same bytes.
    Opened opened(volume.build());
    const std::vector<std::uint8_t>* bitmap = opened.reader.spaceBitmap(0);
    ASSERT_NE(bitmap, nullptr);
    std::uint64_t free = 0;
    for (std::uint8_t byte : *bitmap) free += static_cast<std::uint64_t>(__builtin_popcount(byte));
    test::TempDir dir;
    const std::filesystem::path path = dir.path() / "volume.img";
    test::writeWholeFile(path, volume.image);
    const std::filesystem::path out = dir.path() / "udfinfo.txt";
    ASSERT_TRUE(test::runShell("udfinfo " + test::shellQuote(path.string()) + " > " + test::shellQuote(out.string())));
    const std::vector<std::string> lines = test::readLines(out);
    // Matches whole lines, so a count of 12 is not satisfied by "freeblocks=120".
    EXPECT_NE(std::find(lines.begin(), lines.end(), "freeblocks=" + std::to_string(free)), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "integrity=closed"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "blocksize=2048"), lines.end());
}

// Each section damages one of two copies and expects the volume to open, then damages the other
// and expects an error. The second step proves that the first success came from the spare.
TEST(UdfSynthetic, DamagedCopiesGiveWayToTheirSpares) {
    {
        SCOPED_TRACE("main sequence");
        UdfTestVolume volume;
        volume.root = sampleTree(volume.blockSize);
        volume.build();
        // Changed without a new seal, so the descriptor's CRC no longer matches.
        volume.block(volume.mainSequence + 2)[300] ^= 0xFF;  // the main logical volume descriptor
        Opened opened(volume.image);
        // The root of sampleTree has four files and one folder.
        EXPECT_EQ(opened.reader.list(opened.reader.resolve("")).size(), 5u);
        volume.block(volume.reserveSequence + 2)[300] ^= 0xFF;
        EXPECT_EQ(openError(volume.image), "UDF volume descriptor CRC mismatch");
    }
    {
        SCOPED_TRACE("metadata file");
        UdfTestVolume volume;
        volume.metadataPartition = true;
        volume.root = sampleTree(volume.blockSize);
        volume.build();
        // Byte 180 lies in the entry's first allocation descriptor, inside the range its CRC
        // covers, so the reader has to turn to the mirror.
        volume.block(volume.physical(UdfTestVolume::kMetadataFile))[180] ^= 0xFF;
        Opened opened(volume.image);
        EXPECT_EQ(opened.reader.list(opened.reader.resolve("")).size(), 5u);
        // Byte 27 is the file type. Resealing lets the mirror pass its tag and CRC checks, so it
        // is refused for its content. The CRC length is the 176 fixed bytes plus one 8-byte
        // descriptor, less the 16-byte tag.
        volume.block(volume.physical(UdfTestVolume::kMetadataMirror))[27] = 250;
        volume.retag(volume.physical(UdfTestVolume::kMetadataMirror), UdfTestVolume::kMetadataMirror, 176 + 8 - 16);
        EXPECT_EQ(openError(volume.image), "UDF metadata file entry is invalid");
    }
    {
        SCOPED_TRACE("sparing table");
        UdfTestVolume volume;
        volume.sparable = true;
        volume.root = sampleTree(volume.blockSize);
        volume.build();
        volume.block(UdfTestVolume::kSparingTables[0])[17] = 'x';
        Opened opened(volume.image);
        EXPECT_EQ(opened.reader.list(opened.reader.resolve("")).size(), 5u);
        // Unlike the first table, this one is resealed, so the changed identifier itself is what
        // gets reported.
        volume.block(UdfTestVolume::kSparingTables[1])[17] = 'x';
        volume.retag(UdfTestVolume::kSparingTables[1], UdfTestVolume::kSparingTables[1], 56);
        EXPECT_EQ(openError(volume.image), "UDF sparing table identifier mismatch");
    }
}

// The main sequence becomes a chain of pointers ending in the reserve's descriptors, and the
// anchor's reserve extent is cleared so that a chain the reader gives up on cannot open the volume.
TEST(UdfSynthetic, VolumeDescriptorPointersAreFollowedForEightHops) {
    for (const std::uint32_t hops : {8u, 9u}) {
        SCOPED_TRACE(hops);
        UdfTestVolume volume;
        volume.root = {file("a.txt", pattern(10, 1))};
        volume.build();
        // Builds the chain from front to back: pointer 0 replaces the start of the main sequence,
        // and pointer i after it sits in block 160 + i - 1. With 8 hops the blocks are the main
        // start and 160 to 166, and the one in 166 leads to the reserve descriptors.
        for (std::uint32_t i = 0; i < hops; ++i) {
            const std::uint32_t at = i == 0 ? volume.mainSequence : 160 + i - 1;
            std::uint8_t* d = volume.block(at);
            std::memset(d, 0, volume.blockSize);
            core::storeLe32(d + 16, i);
            const bool last = i + 1 == hops;
            // A middle extent is one block holding the next pointer; the last covers the 16 blocks
            // of the reserve sequence.
            core::storeLe32(d + 20, last ? 16 * volume.blockSize : volume.blockSize);
            core::storeLe32(d + 24, last ? volume.reserveSequence : 160 + i);
            // Tag 3 is the volume descriptor pointer. Sealing comes last because the CRC covers
            // the fields stored above.
            UdfTestVolume::seal(d, 3, at, 512 - 16);
        }
        // Byte 24 is the length of the anchor's reserve extent. The anchor is resealed after the
        // change so that it still passes its own checks.
        core::storeLe32(volume.block(256) + 24, 0);
        volume.retag(256, 256, 512 - 16);
        if (hops == 8) {
            Opened opened(volume.image);
            EXPECT_EQ(opened.reader.list(opened.reader.resolve("")).size(), 1u);
        } else {
            // Nine hops leave neither way in: the main chain is too long and the reserve extent
            // has length zero.
            EXPECT_EQ(openError(volume.image), "invalid UDF volume descriptor sequence extent");
        }
    }
}

TEST(UdfSynthetic, StructuralDamageFailsTheOpeningWithItsMessage) {
    // Makes a damage function that sets one 32-bit field of the logical volume descriptor. Both
    // sequences are changed, or the intact copy would open the volume, and both are resealed, so
    // the field is judged and not the CRC. The length 440 + 6 - 16 is the fixed part plus one
    // 6-byte partition map, less the tag. Values are captured by copy because the returned
    // function outlives this call's parameters.
    const auto lvdChange = [](std::size_t offset, std::uint32_t value) {
        return [=](UdfTestVolume& v) {
            for (std::uint32_t start : {v.mainSequence, v.reserveSequence}) {
                core::storeLe32(v.block(start + 2) + offset, value);
                v.retag(start + 2, start + 2, 440 + 6 - 16);
            }
        };
    };
    const struct {
        const char* error;
        std::function<void(UdfTestVolume&)> damage;
    } cases[] = {
        {"invalid UDF partition map table", lvdChange(268, 65)},
        {"UDF logical block size contradicts the anchor", lvdChange(212, 512)},
        {"UDF anchor volume descriptor pointer not found",
         [](UdfTestVolume& v) {
             // The volume has anchors in block 256 and in its last block; both lose their tag
             // identifier.
             v.block(256)[0] = 0;
             v.block(v.blocks - 1)[0] = 0;
         }},
        {"this volume is not supported by the UDF reader", [](UdfTestVolume& v) { v.image[32768 + 1] = 'X'; }},
        {"UDF file set descriptor has the wrong tag",
         [](UdfTestVolume& v) {
             // The descriptor is resealed with tag 257 in place of 256, so it is valid but of the
             // wrong kind. retag takes the image block first and then the block number stored in
             // the tag, which counts from the start of the partition, here 2.
             core::storeLe16(v.block(v.physical(2)), 257);
             v.retag(v.physical(2), 2, 512 - 16);
         }},
    };
    // Each case starts from a freshly built volume, so damage does not add up.
    for (const auto& c : cases) {
        UdfTestVolume volume;
        volume.root = sampleTree(volume.blockSize);
        volume.build();
        c.damage(volume);
        EXPECT_EQ(openError(volume.image), c.error);
    }
}

TEST(UdfSynthetic, FreeBlocksOfAClosedVolumeAreMissingAndAnOpenVolumeIsNotChecked) {
    UdfTestVolume volume;
    volume.root = {file("data.bin", pattern(3 * 2048, 5)), file("other.bin", pattern(10, 6))};
    volume.build();
    // Filled in by build(), so it can only be read afterwards.
    const std::uint32_t dataBlock = volume.root[0].dataBlock;
    // The bits start at byte 24, after the 16-byte tag and two 32-bit counts.
    std::uint8_t* bitmap = volume.block(volume.physical(0)) + 24;
    // Marks the second block of data.bin as free, a set bit meaning free and the lowest bit coming
    // first: block 10 would be bit 2 of byte 1. The file still uses the block, and this
    // contradiction becomes the gap of 2048 bytes at offset 2048.
    bitmap[(dataBlock + 1) / 8] = static_cast<std::uint8_t>(bitmap[(dataBlock + 1) / 8] | 1u << ((dataBlock + 1) % 8));
    // The CRC length covers the counts and the bitmap rounded up to whole bytes; 20 blocks would
    // take 3 bytes.
    volume.retag(volume.physical(0), 0, static_cast<std::uint16_t>(24 + (volume.partitionLength() + 7) / 8 - 16));
    {
        Opened opened(volume.image);
        const fs::FileLayout layout = opened.reader.layout(opened.reader.resolve("data.bin"));
        EXPECT_EQ(layout.state, "partial");
        EXPECT_EQ(layout.detail, "UDF data references unallocated blocks");
        EXPECT_EQ(layout.gaps, (std::vector<sources::BadRegion>{{2048, 2048}}));
        EXPECT_EQ(opened.reader.browseNote().find("not closed"), std::string::npos);
    }
    // Byte 28 is the integrity type, and 0 means open. The free bit set above stays in the image,
    // yet the layout is now intact because the bitmap is not consulted.
    core::storeLe32(volume.block(volume.integrity) + 28, 0);
    volume.retag(volume.integrity, volume.integrity, 88 + 46 - 16);
    Opened opened(volume.image);
    const fs::FileLayout layout = opened.reader.layout(opened.reader.resolve("data.bin"));
    EXPECT_EQ(layout.state, "intact");
    EXPECT_EQ(layout.detail, "UDF volume was not closed cleanly; its space bitmap was not consulted");
    EXPECT_NE(opened.reader.browseNote().find(" The volume was not closed cleanly"), std::string::npos);
}

// File entries rewritten after the build: their information length and allocation descriptors
// (long ones, 16 bytes each from byte 176).
TEST(UdfSynthetic, LayoutsFollowTheAllocationDescriptors) {
    // Each pair is a length word and a block within the partition. Only the file entry changes;
    // the data blocks stay as built. Call it after build(), which assigns the entry and data
    // blocks.
    const auto rewrite = [](UdfTestVolume& v, const UdfTestEntry& e, std::uint64_t length,
                            const std::vector<std::array<std::uint32_t, 2>>& descriptors) {
        std::uint8_t* d = v.block(v.physical(e.entryBlock));
        core::storeLe64(d + 56, length);
        core::storeLe32(d + 172, static_cast<std::uint32_t>(16 * descriptors.size()));
        for (std::size_t i = 0; i < descriptors.size(); ++i) {
            // Zeroing the whole descriptor also sets its partition reference to 0.
            std::memset(d + 176 + 16 * i, 0, 16);
            core::storeLe32(d + 176 + 16 * i, descriptors[i][0]);
            core::storeLe32(d + 180 + 16 * i, descriptors[i][1]);
        }
        // The CRC length follows the number of descriptors: two give 176 + 32 - 16 = 192.
        v.retag(v.physical(e.entryBlock), e.entryBlock, static_cast<std::uint16_t>(176 + 16 * descriptors.size() - 16));
    };
    const struct {
        const char* name;
        std::function<void(UdfTestVolume&, const UdfTestEntry&)> change;
        const char* state;
        const char* detail;
        std::vector<sources::BadRegion> gaps;
        std::vector<bool> sparse;  // per segment
    } cases[] = {
        {"no descriptors",
         [&](UdfTestVolume& v, const UdfTestEntry& e) { rewrite(v, e, 1000, {}); },
         "metadata-only",
         "UDF file entry has no allocation descriptors",
         {{0, 1000}},
         {}},
        {"allocated, not recorded",
         [&](UdfTestVolume& v, const UdfTestEntry& e) {
             // The top two bits of the length word are the extent type and the low 30 the length.
             // Type 1 is allocated but not recorded, so the 3000 bytes become a sparse segment and
             // not a gap.
             rewrite(v, e, 3000, {{{1u << 30 | 3000, 0}}});
         },
         "intact",
         "",
         {},
         {true}},
        {"short of the length",
         [&](UdfTestVolume& v, const UdfTestEntry& e) {
             // The single extent covers 2048 of 5000 bytes. The other 2952 are reported as a gap
             // and form a second segment, which is not sparse.
             rewrite(v, e, 5000, {{{2048, e.dataBlock}}});
         },
         "partial",
         "UDF allocation descriptors cover less than the file's information length",
         {{2048, 2952}},
         {false, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UdfTestVolume volume;
        volume.root = {file("data.bin", pattern(3000, 7))};
        volume.build();
        c.change(volume, volume.root[0]);
        Opened opened(volume.image);
        const fs::FileLayout layout = opened.reader.layout(opened.reader.resolve("data.bin"));
        EXPECT_EQ(layout.state, c.state);
        EXPECT_EQ(layout.detail, c.detail);
        EXPECT_EQ(layout.gaps, c.gaps);
        std::vector<bool> sparse;
        for (const fs::LayoutSegment& segment : layout.segments) sparse.push_back(segment.sparse);
        EXPECT_EQ(sparse, c.sparse);
    }
    UdfTestVolume volume;
    volume.root = {file("data.bin", pattern(3000, 7))};
    volume.build();
    // Only the last extent may end inside a block. The lengths still add up to 3000, so the early
    // partial extent is the only thing wrong.
    rewrite(volume, volume.root[0], 3000, {{100, volume.root[0].dataBlock}, {2900, volume.root[0].dataBlock + 1}});
    Opened opened(volume.image);
    EXPECT_EQ(test::errorOf([&] { opened.reader.layout(opened.reader.resolve("data.bin")); }),
              "UDF allocation descriptors continue after a partial extent");
}

// data.bin's second extent is named by an allocation extent descriptor that its file entry's
// last descriptor (type 3) points to; on a volume that was not closed, so free blocks may hold it.
TEST(UdfSynthetic, AllocationDescriptorsContinueInAllocationExtents) {
    for (const bool cyclic : {false, true}) {
        SCOPED_TRACE(cyclic);
        UdfTestVolume volume;
        volume.closed = false;
        const std::vector<std::uint8_t> data = pattern(3000, 9);
        volume.root = {file("data.bin", data)};
        volume.build();
        const UdfTestEntry& entry = volume.root[0];
        // The last block of the partition holds the continuation.
        const std::uint32_t extentBlock = volume.partitionLength() - 1;
        std::uint8_t* fe = volume.block(volume.physical(entry.entryBlock));
        // Two 16-byte descriptors: the first names the file's first 2048 bytes, the second leads
        // to the continuation block.
        core::storeLe32(fe + 172, 32);
        core::storeLe32(fe + 176, 2048);
        core::storeLe32(fe + 180, entry.dataBlock);
        // Type 3 in the top two bits marks a pointer to further descriptors; its 2048 bytes are
        // not file data.
        core::storeLe32(fe + 192, 3u << 30 | 2048);
        core::storeLe32(fe + 196, extentBlock);
        core::storeLe16(fe + 200, 0);
        volume.retag(volume.physical(entry.entryBlock), entry.entryBlock, 176 + 32 - 16);
        std::uint8_t* aed = volume.block(volume.physical(extentBlock));
        core::storeLe32(aed + 20, 16);
        // The remaining 3000 - 2048 = 952 bytes lie in the second data block. In the cyclic case
        // the block points back to itself instead, which would loop forever without a check.
        core::storeLe32(aed + 24, cyclic ? (3u << 30 | 2048) : 952);
        core::storeLe32(aed + 28, cyclic ? extentBlock : entry.dataBlock + 1);
        UdfTestVolume::seal(aed, 258, extentBlock, 24 + 16 - 16);
        Opened opened(volume.image);
        // Resolving succeeds for the cyclic file too; the chain is followed only when the layout
        // is asked for.
        const fs::ImageFile found = opened.reader.resolve("data.bin");
        if (cyclic) {
            EXPECT_EQ(test::errorOf([&] { opened.reader.layout(found); }), "cyclic UDF allocation extent chain");
            continue;
        }
        const fs::FileLayout layout = opened.reader.layout(found);
        // Comparing the bytes proves that both extents are found and joined in the right order.
        EXPECT_EQ(test::layoutBytes(opened.image, layout), data);
        EXPECT_EQ(layout.state, "intact");
        EXPECT_EQ(layout.detail, "UDF volume was not closed cleanly; its space bitmap was not consulted");
    }
}

TEST(UdfSynthetic, ListingKeepsUnreadableEntriesAndRefusesDuplicateNames) {
    UdfTestVolume volume;
    volume.root = {file("a.txt", pattern(10, 1)), file("b.txt", pattern(10, 2)), file("link", {})};
    // File type 12 is a symbolic link. It has to be set before build() writes the entry.
    volume.root[2].fileType = 12;
    volume.build();
    // Flipped without resealing, so only the entry of a.txt fails its CRC.
    volume.block(volume.physical(volume.root[0].entryBlock))[100] ^= 1;
    {
        Opened opened(volume.image);
        const std::vector<fs::ImageFile> entries = opened.reader.list(opened.reader.resolve(""));
        ASSERT_EQ(entries.size(), 3u);
        EXPECT_EQ(entries[0].unsupportedReason, "UDF file entry CRC mismatch");
        EXPECT_EQ(entries[1].unsupportedReason, "");
        EXPECT_EQ(entries[1].modifiedUnix, 1592222400);
        EXPECT_EQ(entries[2].unsupportedReason, "UDF symbolic links are not extracted");
        // The error kept in the listing comes back as an exception once the file's layout is
        // requested, so one bad entry does not hide its neighbours.
        EXPECT_EQ(test::errorOf([&] { opened.reader.layout(entries[0]); }), "UDF file entry CRC mismatch");
    }
    UdfTestVolume twins;
    twins.root = {file("same", pattern(10, 1)), file("same", pattern(10, 2))};
    Opened opened(twins.build());
    // A path could not tell the two entries apart, so the whole listing is refused.
    EXPECT_EQ(test::errorOf([&] { opened.reader.list(opened.reader.resolve("")); }), "duplicate UDF filename");
}

TEST(UdfSynthetic, ADamagedSpaceBitmapOnlyFailsTheAllocationMap) {
    UdfTestVolume volume;
    volume.root = sampleTree(volume.blockSize);
    volume.build();
    // Byte 30 lies in the bits themselves, after the 24-byte header, and is left unsealed. Files
    // keep their layouts, while the allocation map reports the mismatch.
    volume.block(volume.physical(0))[30] ^= 1;
    Opened opened(volume.image);
    EXPECT_EQ(opened.reader.layout(opened.reader.resolve("whole.bin")).state, "intact");
    EXPECT_EQ(test::errorOf([&] { opened.reader.allocatedRanges(); }),
              "UDF space bitmap CRC mismatch; using the full sweep");
}

}  // namespace
}  // namespace ovl::fs::udf
