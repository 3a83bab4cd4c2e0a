// Opening HFS+ and HFSX volumes written by the test builder: the probe, the wrapper, the
// refusals of the volume header, and the extent records and forks every metadata read uses.
#include <gtest/gtest.h>

#include <functional>

#include "core/byte_order.h"
#include "fs/hfs/hfs_fork.h"
#include "fs/hfs/hfs_reader.h"
#include "fs/hfs/hfs_test_volume.h"
#include "test_support/error_text.h"
#include "test_support/memory_image_source.h"

namespace ovl::fs::hfs {
namespace {

using test::errorOf;
using test::HfsTestVolume;
using test::MemoryImageSource;

std::string openError(const std::vector<std::uint8_t>& bytes) {
    MemoryImageSource image(bytes);
    return errorOf([&] { HfsReader reader(image, {1, 0, bytes.size(), "HFS+"}); });
}

TEST(HfsOpen, TheProbeNamesEachSignatureFromTwoKibibytesOn) {
    std::vector<std::uint8_t> bytes(4096, 0);
    MemoryImageSource image(bytes);
    const struct {
        std::uint16_t signature;
        std::uint64_t length;
        const char* name;
    } cases[] = {
        {0x482B, 2048, "HFS+"}, {0x482B, 2047, ""}, {0x4858, 4096, "HFSX"}, {0x4244, 4096, "HFS"}, {0x4D44, 4096, ""}};
    for (const auto& c : cases) {
        core::storeBe16(&image.bytes()[1024], c.signature);
        EXPECT_EQ(probeHfs(fs::VolumeSource(image, 0, c.length, kOutsideVolume)), c.name)
            << c.signature << " " << c.length;
    }
}

TEST(HfsOpen, HfsPlusHfsxAndAWrappedVolumeOpenWithTheirNames) {
    HfsTestVolume plus;
    plus.file(16, 2, u"a.txt", test::hfsTestPattern(5000, 1));
    const std::vector<std::uint8_t> bytes = plus.build();
    HfsTestVolume x(256, true);
    x.file(16, 2, u"a.txt", test::hfsTestPattern(5000, 1));
    const struct {
        const char* what;
        std::vector<std::uint8_t> bytes;
        const char* probe;
        const char* name;
        std::uint64_t dataAt;
    } cases[] = {
        {"HFS+", bytes, "HFS+", "HFS+", HfsTestVolume::kFirstDataBlock * 4096},
        {"HFSX", x.build(), "HFSX", "HFSX", HfsTestVolume::kFirstDataBlock * 4096},
        // The wrapper probes as plain HFS; the reader opens the HFS+ volume inside it.
        {"wrapped", HfsTestVolume::wrap(bytes), "HFS", "HFS+", 8192 + HfsTestVolume::kFirstDataBlock * 4096},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MemoryImageSource image(c.bytes);
        EXPECT_EQ(probeHfs(fs::VolumeSource(image, 0, c.bytes.size(), kOutsideVolume)), c.probe);
        HfsReader reader(image, {1, 0, c.bytes.size(), c.probe});
        EXPECT_EQ(reader.filesystemName(), c.name);
        const fs::ImageFile file = reader.resolve("a.txt");
        EXPECT_EQ(file.size, 5000u);
        const fs::FileLayout layout = reader.layout(file);
        ASSERT_EQ(layout.segments.size(), 1u);
        EXPECT_EQ(layout.segments[0].imageOffset, c.dataAt);
        EXPECT_EQ(layout.segments[0].length, 5000u);
        // Allocation ranges are those of the embedded volume: its first blocks come first.
        const std::vector<sources::BadRegion> ranges = reader.allocatedRanges();
        ASSERT_FALSE(ranges.empty());
        EXPECT_EQ(ranges.front().offset, c.dataAt - HfsTestVolume::kFirstDataBlock * 4096);
    }
}

TEST(HfsOpen, EachBrokenHeaderFieldHasItsOwnRefusal) {
    HfsTestVolume volume;
    const std::vector<std::uint8_t> sound = volume.build();
    using Edit = std::function<void(std::vector<std::uint8_t>&)>;
    const auto u16 = [](std::size_t at, std::uint16_t v) {
        return [=](std::vector<std::uint8_t>& b) { core::storeBe16(&b[at], v); };
    };
    const auto u32 = [](std::size_t at, std::uint32_t v) {
        return [=](std::vector<std::uint8_t>& b) { core::storeBe32(&b[at], v); };
    };
    const struct {
        const char* what;
        Edit edit;
        const char* error;
    } cases[] = {
        {"unknown signature", u16(1024, 0x1234), "not an HFS volume"},
        {"H+ with version 5", u16(1026, 5), "unsupported HFS+ version"},
        {"HX with version 4", u16(1024, 0x4858), "unsupported HFS+ version"},
        {"content protection", u32(1028, 0x40000100), "HFS content-protected volume is not opened"},
        {"block size 256", u32(1024 + 40, 256), "invalid HFS allocation geometry"},
        {"block size 1536 on HFS+", u32(1024 + 40, 1536), "invalid HFS allocation geometry"},
        {"no blocks", u32(1024 + 44, 0), "invalid HFS allocation geometry"},
        {"blocks past the volume", u32(1024 + 44, 257), "invalid HFS allocation geometry"},
        {"catalog extent past the blocks", u32(1024 + 272 + 16, 250), "invalid HFS extent bounds"},
        {"catalog fork longer than its blocks",
         [](std::vector<std::uint8_t>& b) {
             core::storeBe32(&b[1024 + 272 + 4], 4096);
             core::storeBe32(&b[1024 + 272 + 12], 11);
         },
         "excess HFS fork extents"},
        {"catalog size past its blocks", u32(1024 + 272 + 4, 0x100000), "invalid HFS fork allocation"},
        {"extents tree needing its own overflow", u32(1024 + 192 + 20, 1),
         "self-fragmented HFS extent tree is not supported"},
        {"catalog needing overflow records", u32(1024 + 272 + 20, 10),
         "HFS fork needs missing or unreadable overflow extents"},
        // The catalog's first block is free in the bitmap; the extents tree is read before it.
        {"catalog node in a free block",
         [](std::vector<std::uint8_t>& b) {
             b[4096] &= static_cast<std::uint8_t>(~(0x80 >> HfsTestVolume::kCatalogBlock));
         },
         "HFS metadata references unallocated blocks"},
    };
    for (const auto& c : cases) {
        std::vector<std::uint8_t> bytes = sound;
        c.edit(bytes);
        EXPECT_EQ(openError(bytes), c.error) << c.what;
    }
    std::vector<std::uint8_t> extentsFree = sound;
    extentsFree[4096] &= static_cast<std::uint8_t>(~(0x80 >> HfsTestVolume::kExtentsBlock));
    EXPECT_EQ(openError(extentsFree), "");
    EXPECT_EQ(openError(std::vector<std::uint8_t>(sound.begin(), sound.begin() + 1535)), "HFS read outside volume");

    // A wrapper whose embedded volume reaches past the wrapper's end.
    std::vector<std::uint8_t> wrapped = HfsTestVolume::wrap(sound);
    core::storeBe16(&wrapped[1024 + 128], 300);
    EXPECT_EQ(openError(wrapped), "invalid embedded HFS+ volume");
}

TEST(HfsOpen, ExtentRecordsAndForksAreCheckedAgainstTheVolume) {
    const HfsGeometry plus{true, 4096, 1000};
    const HfsGeometry plain{false, 1536, 1000};
    auto record = [](std::initializer_list<std::pair<std::uint32_t, std::uint32_t>> extents) {
        std::vector<std::uint8_t> r(64, 0);
        std::size_t i = 0;
        for (const auto& [start, count] : extents) {
            core::storeBe32(&r[8 * i], start);
            core::storeBe32(&r[8 * i + 4], count);
            ++i;
        }
        return r;
    };
    EXPECT_EQ(parseExtentRecord(record({{5, 3}, {20, 2}}), plus),
              (std::vector<std::uint64_t>{packExtent(5, 3), packExtent(20, 2)}));
    const struct {
        std::vector<std::uint8_t> bytes;
        const char* error;
    } bad[] = {
        {record({{5, 3}, {0, 0}, {9, 1}}), "invalid HFS extent bounds"},
        {record({{7, 0}}), "invalid empty HFS extent"},
        {record({{1000, 1}}), "invalid HFS extent bounds"},
        {record({{990, 11}}), "invalid HFS extent bounds"},
    };
    for (const auto& c : bad) EXPECT_EQ(errorOf([&] { parseExtentRecord(c.bytes, plus); }), c.error);
    // Plain HFS descriptors are two 16-bit numbers, three to a record.
    std::vector<std::uint8_t> plainRecord(12, 0);
    core::storeBe16(&plainRecord[0], 4);
    core::storeBe16(&plainRecord[2], 2);
    EXPECT_EQ(parseExtentRecord(plainRecord, plain), std::vector<std::uint64_t>{packExtent(4, 2)});
    EXPECT_EQ(plainHfsFork(3000, 3072, plainRecord, plain).blockCount, 2u);
    EXPECT_EQ(errorOf([&] { plainHfsFork(3000, 3000, plainRecord, plain); }), "invalid HFS fork size");
    EXPECT_EQ(errorOf([&] { plainHfsFork(0x80000000u, 3072, plainRecord, plain); }), "invalid HFS fork size");
    EXPECT_EQ(errorOf([&] { plainHfsFork(4000, 3072, plainRecord, plain); }), "invalid HFS fork allocation");
    EXPECT_EQ(errorOf([&] { plainHfsFork(100, 1536, plainRecord, plain); }), "excess HFS fork extents");

    // Completing a fork: 10 of its 12 blocks inline, the rest from the overflow record at 10.
    Fork fork;
    fork.logicalSize = 12 * 4096;
    fork.blockCount = 12;
    fork.extents = {packExtent(100, 10)};
    HfsOverflowMap overflow;
    EXPECT_EQ(errorOf([&] { mapHfsExtents(fork, 20, false, overflow, plus); }),
              "HFS fork needs missing or unreadable overflow extents");
    overflow[{20, true, 10}] = {packExtent(200, 2)};
    EXPECT_EQ(errorOf([&] { mapHfsExtents(fork, 20, false, overflow, plus); }),
              "HFS fork needs missing or unreadable overflow extents");
    overflow[{20, false, 10}] = {packExtent(300, 3)};
    EXPECT_EQ(errorOf([&] { mapHfsExtents(fork, 20, false, overflow, plus); }), "HFS overflow exceeds allocation");
    overflow[{20, false, 10}] = {packExtent(105, 2)};
    EXPECT_EQ(errorOf([&] { mapHfsExtents(fork, 20, false, overflow, plus); }), "overlapping HFS fork extents");
    overflow[{20, false, 10}] = {packExtent(50, 2)};
    const Fork mapped = mapHfsExtents(fork, 20, false, overflow, plus);
    EXPECT_EQ(mapped.extents, (std::vector<std::uint64_t>{packExtent(100, 10), packExtent(50, 2)}));
    EXPECT_EQ(mapped.extentEnds, (std::vector<std::uint64_t>{40960, 49152}));
}

}  // namespace
}  // namespace ovl::fs::hfs
