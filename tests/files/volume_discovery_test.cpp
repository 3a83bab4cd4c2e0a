// The volume list of whole-image filesystems, blank, encrypted and partitioned disks made by the
// standard tools, and the checks of the recorded sector size.
#include <gtest/gtest.h>

#include "files/volume_discovery.h"
#include "test_support/error_text.h"
#include "test_support/memory_image_source.h"
#include "volumes/partition_fixtures.h"

namespace ovl::test {
namespace {

using volumes::ImageVolume;
using Bytes = std::vector<std::uint8_t>;

// Runs volume discovery over disk images held in memory and compares the list it returns, or the
// error it raises, with an expected value. Fixture images and hand-made byte arrays go through
// volumesOf, which wraps them in an image source and takes 512 as the sector size unless a test
// gives another. The last test skips that path and calls the merge step directly on hand-made
// lists. An ImageVolume is written as number, offset, length and filesystem, so {1, 0, n, name} is
// an image listed as one volume.
std::vector<ImageVolume> volumesOf(const Bytes& bytes, std::uint32_t sectorSize = 512) {
    MemoryImageSource image(bytes);
    return files::discoverImageVolumes(image, sectorSize);
}

TEST(VolumeDiscovery, ImagesWithoutAPartitionMapAreOneVolume) {
    struct Case {
        const char* image;
        std::uint64_t length;
        const char* filesystem;
    };
    const std::vector<Case> cases = {
        {"blank.img", 4 << 20, "unsupported filesystem"},
        {"ext4.img", 4 << 20, "ext2/3/4"},
        // mkfs.fat ends its boot sector in 0x55 0xAA like an MBR; the FAT probe names it first.
        {"fat.img", 4 << 20, "FAT"},
        {"luks.img", 20 << 20, "LUKS (encrypted; not opened)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.image);
        OVL_PARTITION_FIXTURE_OR_SKIP(disk, c.image);
        EXPECT_EQ(volumesOf(disk), (std::vector<ImageVolume>{{1, 0, c.length, c.filesystem}}));
    }
}

TEST(VolumeDiscovery, PartitionedDisksListTheirPartitions) {
    for (const char* name : {"gpt.img", "mbr.img", "mac.img"}) {
        SCOPED_TRACE(name);
        OVL_PARTITION_FIXTURE_OR_SKIP(disk, name);
        const std::vector<ImageVolume> volumes = volumesOf(disk);
        // Only the positions are compared here; numbers and filesystem names are checked entry by
        // entry below.
        EXPECT_EQ(placesOf(volumes), listedPartitions(diskPath));
        for (std::size_t i = 0; i < volumes.size(); ++i) {
            EXPECT_EQ(volumes[i].number, static_cast<std::int32_t>(i + 1));
            EXPECT_EQ(volumes[i].filesystem, "unsupported filesystem");  // the partitions hold zeros
        }
    }
}

TEST(VolumeDiscovery, AWholeImageVolumeCoversWholeSectorsOnly) {
    // 1048676 bytes hold 2048 whole sectors of 512, so the last 100 bytes are left out and the
    // length is 1048576.
    const Bytes odd((1 << 20) + 100, 0);
    EXPECT_EQ(volumesOf(odd), (std::vector<ImageVolume>{{1, 0, 1 << 20, "unsupported filesystem"}}));
    // 8191 bytes are one short of four sectors of 2048, so three remain, 6144 bytes. Sectors of
    // 512 would give 7680, which shows that the passed size is the one used.
    const Bytes cdSized(3 * 2048 + 2047, 0);
    EXPECT_EQ(volumesOf(cdSized, 2048), (std::vector<ImageVolume>{{1, 0, 3 * 2048, "unsupported filesystem"}}));
}

TEST(VolumeDiscovery, SectorSizeAndImageSizeAreChecked) {
    // 4096 is a multiple of 512 and 2048, so the first two errors can come only from the sector
    // size.
    const Bytes small(4096, 0);
    EXPECT_EQ(errorOf([&] { volumesOf(small, 1024); }), "unsupported partition sector size");
    EXPECT_EQ(errorOf([&] { volumesOf(small, 0); }), "unsupported partition sector size");
    EXPECT_EQ(errorOf([&] { volumesOf(Bytes(511, 0)); }), "partition outside image bounds");
    EXPECT_EQ(errorOf([&] { volumesOf(Bytes(2047, 0), 2048); }), "partition outside image bounds");
    EXPECT_EQ(errorOf([&] { volumesOf(Bytes(0)); }), "partition outside image bounds");
}

TEST(VolumeDiscovery, ADamagedMapOfAnUnrecognisedImageIsAnError) {
    OVL_PARTITION_FIXTURE_OR_SKIP(gpt, "gpt.img");
    // Byte 40 of the GPT header, which starts at sector 1, is covered by the header's checksum.
    // The checksum is not recomputed, and the image must raise an error instead of being listed as
    // one unsupported volume.
    gpt[512 + 40] ^= 1;
    EXPECT_EQ(errorOf([&] { volumesOf(gpt); }), "GPT header checksum mismatch");
}

TEST(VolumeDiscovery, HybridImagesPutTheWholeImageInItsPartitionsPlace) {
    const ImageVolume whole{1, 0, 1000, "ISO 9660"};
    const ImageVolume atZero{1, 0, 500, "unsupported filesystem"};
    const ImageVolume later{2, 600, 100, "unsupported filesystem"};
    // Differs from whole in number, offset and length; the equal filesystem name alone keeps whole
    // from being added.
    const ImageVolume sameName{2, 600, 100, "ISO 9660"};
    struct Case {
        const char* what;
        std::vector<ImageVolume> partitions;
        std::vector<ImageVolume> merged;
    };
    // The whole image takes the slot of a partition at offset 0, wherever that stands in the list,
    // and otherwise goes at the end. Entries are not renumbered: {later, whole} carries the
    // numbers 2 and 1.
    const std::vector<Case> cases = {
        {"a partition at offset 0", {atZero, later}, {whole, later}},
        {"a partition at offset 0 after another", {later, atZero}, {later, whole}},
        {"no partition at 0", {later}, {later, whole}},
        {"a partition of the same filesystem", {sameName}, {sameName}},
        {"no partitions", {}, {whole}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(files::mergeWholeImageVolume(c.partitions, whole), c.merged);
    }
}

}  // namespace
}  // namespace ovl::test
