// The registry's order and names, its probing frame (first answer wins, a throwing probe makes
// "unreadable filesystem metadata"), the refusal of volumes that no reader opens and each
// reader's own text for a read outside its volume.
#include <gtest/gtest.h>

#include <cstring>
#include <utility>

#include "fs/filesystem_registry.h"
#include "test_support/error_text.h"
#include "test_support/memory_image_source.h"

namespace ovl::test {
namespace {

using namespace ovl::fs;
using volumes::ImageVolume;
using Bytes = std::vector<std::uint8_t>;

// The terminating zero is not copied, and text ends at its first zero byte. Nothing checks the
// range, so at plus the text's length must not exceed size.
Bytes withSignature(std::size_t at, const char* text, std::size_t size = 4096) {
    Bytes b(size, 0);
    std::memcpy(b.data() + at, text, std::strlen(text));
    return b;
}

// A driver's index is its place in the probe order, so moving or inserting one changes which
// filesystem is named when two probes would both accept a volume.
TEST(FilesystemRegistry, DriversStandInProbeOrderWithTheirNames) {
    const std::vector<std::vector<std::string>> names = {
        {"BitLocker (encrypted; not opened)", "LUKS (encrypted; not opened)"},
        {"exFAT"},
        {"NTFS"},
        {"FAT"},
        {"APFS"},
        {"HFS+", "HFSX", "HFS"},
        {"ext2/3/4"},
        {"Btrfs"},
        {"XFS"},
        {"UDF"},
        {"ISO 9660"}};
    // Runs parallel to the names above: the true values belong to the drivers for HFS, ext, Btrfs,
    // UDF and ISO 9660. A new driver needs an entry at the same index in both lists.
    const std::vector<bool> partitionScan = {false, false, false, false, false, true, true, true, false, true, true};
    const auto& drivers = filesystemDrivers();
    // Stops the test on a different count, because the loop uses the driver's index in both
    // expected lists.
    ASSERT_EQ(drivers.size(), names.size());
    for (std::size_t i = 0; i < drivers.size(); ++i) {
        EXPECT_EQ(drivers[i].names, names[i]) << i;
        EXPECT_EQ(drivers[i].partitionScan, partitionScan[i]) << i;
        EXPECT_TRUE(static_cast<bool>(drivers[i].probe)) << i;
        // The probe's volume source raises this text, so every driver needs one.
        EXPECT_NE(drivers[i].outsideVolume, nullptr) << i;
    }
    EXPECT_FALSE(static_cast<bool>(drivers[0].open));  // encrypted volumes are named, never read
}

TEST(FilesystemRegistry, NamesAreFoundExactly) {
    // Compares addresses, so the lookup must return the element of the registry's own list and not
    // a copy. HFSX is the second of three names that share the driver at index 5.
    EXPECT_EQ(findFilesystemDriver("HFSX"), &filesystemDrivers()[5]);
    EXPECT_EQ(findFilesystemDriver("LUKS (encrypted; not opened)"), &filesystemDrivers()[0]);
    EXPECT_EQ(findFilesystemDriver("hfsx"), nullptr);
    EXPECT_EQ(findFilesystemDriver("HFS+ "), nullptr);
    EXPECT_EQ(findFilesystemDriver("unsupported filesystem"), nullptr);
    // Being found by name is not enough: the encrypted volumes have a driver, but one without an
    // open function, so they count as having no reader.
    EXPECT_FALSE(hasFilesystemReader("BitLocker (encrypted; not opened)"));
    EXPECT_FALSE(hasFilesystemReader("unsupported filesystem"));
}

TEST(FilesystemRegistry, EncryptedVolumesAreNamedByTheirFirstSector) {
    struct Case {
        const char* what;
        Bytes bytes;
        std::uint64_t offset, length;
        const char* filesystem;
    };
    // The signature stands at the start of the second half only, so it is found just when the
    // probe adds the volume's offset.
    Bytes atOffset(8192, 0);
    std::memcpy(atOffset.data() + 4096, "LUKS\xba\xbe", 6);
    const std::vector<Case> cases = {
        {"BitLocker", withSignature(3, "-FVE-FS-"), 0, 4096, "BitLocker (encrypted; not opened)"},
        {"LUKS", withSignature(0, "LUKS\xba\xbe"), 0, 4096, "LUKS (encrypted; not opened)"},
        {"LUKS inside a partition", atOffset, 4096, 4096, "LUKS (encrypted; not opened)"},
        {"a BitLocker signature one byte late", withSignature(4, "-FVE-FS-"), 0, 4096, "unsupported filesystem"},
        {"a range shorter than a sector", withSignature(0, "LUKS"), 0, 511, "unsupported filesystem"},
        {"blank", Bytes(4096, 0), 0, 4096, "unsupported filesystem"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MemoryImageSource image(c.bytes);
        EXPECT_EQ(identifyVolumeFilesystem(image, c.offset, c.length), c.filesystem);
    }
}

TEST(FilesystemRegistry, AProbeThatCannotReadMakesTheVolumeUnreadable) {
    // The bad bytes 100 to 107 lie inside the first sector, so a probe that reads that whole
    // sector throws.
    MemoryImageSource image(withSignature(0, "LUKS"), {{100, 8}});
    EXPECT_EQ(identifyVolumeFilesystem(image, 0, 4096), "unreadable filesystem metadata");
    // Bytes 512 to 1535 do not touch the bad region. The same image then gives the ordinary answer
    // for an unknown volume, which shows that only the range asked for counts.
    EXPECT_EQ(identifyVolumeFilesystem(image, 512, 1024), "unsupported filesystem");
}

TEST(FilesystemRegistry, RangesOutsideTheImageAreRefusedBeforeAnyProbe) {
    MemoryImageSource image(Bytes(4096, 0));
    EXPECT_EQ(errorOf([&] { identifyVolumeFilesystem(image, 0, 4097); }), "volume outside image bounds");
    // The start alone is already past the image's end, and a length of 0 does not excuse it. A
    // start exactly at the end with length 0 is accepted, as the last check shows.
    EXPECT_EQ(errorOf([&] { identifyVolumeFilesystem(image, 4097, 0); }), "volume outside image bounds");
    // 1 plus the largest 64-bit value wraps around to 0, so a check that simply adds offset and
    // length would let this range through.
    EXPECT_EQ(errorOf([&] { identifyVolumeFilesystem(image, 1, ~std::uint64_t{0}); }), "volume outside image bounds");
    // The refusal has to come from comparing numbers, before a probe has read anything.
    EXPECT_EQ(image.readCalls, 0u);
    EXPECT_EQ(identifyVolumeFilesystem(image, 4096, 0), "unsupported filesystem");
}

// Each reader's volume source, the one its probe reads through and the one its reader opens with,
// refuses a read past the volume's end with that reader's own text before the image is touched.
TEST(FilesystemRegistry, ReadsPastAVolumesEndGiveTheReadersOwnText) {
    struct Case {
        const char* filesystem;
        const char* outsideVolume;
        std::uint64_t openLength;  // a blank volume whose opening read falls past its end; 0 when the
                                   // reader refuses a short volume with a text of its own first
    };
    // Each opening length is one byte short of what the first read needs. The HFS header takes 512
    // bytes at 1024, so 1535 is too short, and the ext superblock takes 1024 bytes at 1024, so
    // 2047 is.
    const Case cases[] = {
        {"exFAT", "exFAT metadata outside volume", 511}, {"NTFS", "NTFS read outside volume", 511},
        {"FAT", "FAT metadata outside its volume", 511}, {"APFS", "APFS read outside its volume", 0},
        {"HFS+", "HFS read outside volume", 1535},       {"ext2/3/4", "ext read outside volume", 2047},
        {"Btrfs", "Btrfs read outside its volume", 0},   {"XFS", "XFS read outside volume", 511},
        {"UDF", "UDF read outside volume", 0},           {"ISO 9660", "ISO 9660 metadata outside its volume", 0},
    };
    Bytes pattern(16384);
    // The factor 7 makes all 256 bytes of a block differ, and i / 256 shifts each block by one
    // against the block before. Without that shift, a read that is wrong by a multiple of 256
    // would go unnoticed.
    for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.filesystem);
        const FilesystemDriver* driver = findFilesystemDriver(c.filesystem);
        ASSERT_NE(driver, nullptr);
        MemoryImageSource image(pattern);
        // The volume covers image bytes 4096 to 12287 of 16384. There are real bytes behind its
        // end, so a refusal below can come only from the volume's limit and not from the image's.
        const VolumeSource volume(image, 4096, 8192, driver->outsideVolume);
        // The last 512 bytes of the volume, image bytes 11776 to 12287, are still readable: the
        // end itself is not off by one.
        EXPECT_EQ(volume.read(8192 - 512, 512),
                  Bytes(pattern.begin() + 4096 + 8192 - 512, pattern.begin() + 4096 + 8192));
        // Taken after the permitted read, so the later comparison counts only what the refused
        // reads might add.
        const std::uint64_t before = image.readCalls;
        // In turn: one byte too far (7681 + 512 = 8193), a start at the end, an empty read behind
        // the end, and a length whose sum with the offset wraps around to 0.
        for (const auto& span :
             {std::pair<std::uint64_t, std::uint64_t>{8192 - 511, 512}, {8192, 1}, {8193, 0}, {1, ~std::uint64_t{0}}}) {
            EXPECT_EQ(errorOf([&] { volume.read(span.first, span.second); }), c.outsideVolume)
                << span.first << "+" << span.second;
        }
        EXPECT_EQ(image.readCalls, before);
        if (c.openLength != 0) {
            MemoryImageSource blank(Bytes(c.openLength, 0));
            EXPECT_EQ(errorOf([&] {
                          // The volume is given its filesystem name by hand, because a blank image
                          // would not be identified and its reader would not be reached.
                          openVolumeReader(blank, ImageVolume{1, 0, c.openLength, c.filesystem});
                      }),
                      c.outsideVolume);
        }
    }
}

TEST(FilesystemRegistry, VolumesWithoutAReaderAreRefusedWithTheirName) {
    // The bytes do hold a BitLocker signature, but the name in the volume record decides: each of
    // the four names comes back in its own message.
    MemoryImageSource image(withSignature(3, "-FVE-FS-"));
    for (const char* filesystem : {"BitLocker (encrypted; not opened)", "unsupported filesystem",
                                   "unreadable filesystem metadata", "no such filesystem"}) {
        EXPECT_EQ(errorOf([&] {
                      openVolumeReader(image, ImageVolume{1, 0, 4096, filesystem});
                  }),
                  std::string(filesystem) + "; use whole-image extract or mounting for this volume");
    }
}

}  // namespace
}  // namespace ovl::test
