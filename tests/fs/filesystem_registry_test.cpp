// The registry's order and names, its probing frame (first answer wins, a throwing probe makes
// "unreadable filesystem metadata") and the refusal of volumes that no reader opens.
#include <gtest/gtest.h>

#include <cstring>

#include "fs/filesystem_registry.h"
#include "test_support/error_text.h"
#include "test_support/memory_image_source.h"

namespace ovl::test {
namespace {

using namespace ovl::fs;
using volumes::ImageVolume;
using Bytes = std::vector<std::uint8_t>;

Bytes withSignature(std::size_t at, const char* text, std::size_t size = 4096) {
    Bytes b(size, 0);
    std::memcpy(b.data() + at, text, std::strlen(text));
    return b;
}

TEST(FilesystemRegistry, DriversStandInProbeOrderWithTheirNames) {
    const std::vector<std::vector<std::string>> names = {
        {"BitLocker (encrypted; not opened)", "LUKS (encrypted; not opened)"},
        {"exFAT"}, {"NTFS"}, {"FAT"}, {"APFS"}, {"HFS+", "HFSX", "HFS"}, {"ext2/3/4"}, {"Btrfs"}, {"XFS"},
        {"UDF"}, {"ISO 9660"}};
    const std::vector<bool> partitionScan = {false, false, false, false, false, true, true, true, false, true, true};
    const auto& drivers = filesystemDrivers();
    ASSERT_EQ(drivers.size(), names.size());
    for (std::size_t i = 0; i < drivers.size(); ++i) {
        EXPECT_EQ(drivers[i].names, names[i]) << i;
        EXPECT_EQ(drivers[i].partitionScan, partitionScan[i]) << i;
        EXPECT_TRUE(static_cast<bool>(drivers[i].probe)) << i;
    }
    EXPECT_FALSE(static_cast<bool>(drivers[0].open));  // encrypted volumes are named, never read
}

TEST(FilesystemRegistry, NamesAreFoundExactly) {
    EXPECT_EQ(findFilesystemDriver("HFSX"), &filesystemDrivers()[5]);
    EXPECT_EQ(findFilesystemDriver("LUKS (encrypted; not opened)"), &filesystemDrivers()[0]);
    EXPECT_EQ(findFilesystemDriver("hfsx"), nullptr);
    EXPECT_EQ(findFilesystemDriver("HFS+ "), nullptr);
    EXPECT_EQ(findFilesystemDriver("unsupported filesystem"), nullptr);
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
    MemoryImageSource image(withSignature(0, "LUKS"), {{100, 8}});
    EXPECT_EQ(identifyVolumeFilesystem(image, 0, 4096), "unreadable filesystem metadata");
    EXPECT_EQ(identifyVolumeFilesystem(image, 512, 1024), "unsupported filesystem");
}

TEST(FilesystemRegistry, RangesOutsideTheImageAreRefusedBeforeAnyProbe) {
    MemoryImageSource image(Bytes(4096, 0));
    EXPECT_EQ(errorOf([&] { identifyVolumeFilesystem(image, 0, 4097); }), "volume outside image bounds");
    EXPECT_EQ(errorOf([&] { identifyVolumeFilesystem(image, 4097, 0); }), "volume outside image bounds");
    EXPECT_EQ(errorOf([&] { identifyVolumeFilesystem(image, 1, ~std::uint64_t{0}); }), "volume outside image bounds");
    EXPECT_EQ(image.readCalls, 0u);
    EXPECT_EQ(identifyVolumeFilesystem(image, 4096, 0), "unsupported filesystem");
}

TEST(FilesystemRegistry, VolumesWithoutAReaderAreRefusedWithTheirName) {
    MemoryImageSource image(withSignature(3, "-FVE-FS-"));
    for (const char* filesystem : {"BitLocker (encrypted; not opened)", "unsupported filesystem",
                                   "unreadable filesystem metadata", "no such filesystem"}) {
        EXPECT_EQ(errorOf([&] { openVolumeReader(image, ImageVolume{1, 0, 4096, filesystem}); }),
                  std::string(filesystem) + "; use whole-image extract or mounting for this volume");
    }
}

}  // namespace
}  // namespace ovl::test
