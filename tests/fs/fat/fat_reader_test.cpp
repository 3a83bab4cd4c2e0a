// The FAT reader over volumes made by mkfs.fat and mtools, compared with what sleuthkit reads
// in the same volumes.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <sstream>

#include "files/volume_discovery.h"
#include "fs/fat/fat_fixtures.h"
#include "fs/fat/fat_reader.h"
#include "fs/filesystem_registry.h"
#include "image/allocated_ranges.h"
#include "test_support/error_text.h"
#include "test_support/memory_image_source.h"

namespace ovl::fs::fat {
namespace {

using test::errorOf;
using test::MemoryImageSource;

struct FixtureCase {
    const char* image;
    const char* filesystemName;
};

const FixtureCase kFixtures[] = {
    {"fat12", "FAT12"},
    {"fat16", "FAT16"},
    {"fat32", "FAT32"},
    // inside partitions: the second GPT partition, the second logical partition of an MBR disk
    {"gpt-fat", "FAT16"},
    {"mbr-fat", "FAT12"},
};

// The FAT volume of the image as volume discovery finds it.
volumes::ImageVolume fatVolumeOf(image::ImageSource& image) {
    for (const volumes::ImageVolume& volume : files::discoverImageVolumes(image, 512)) {
        if (volume.filesystem == "FAT") return volume;
    }
    return {};
}

TEST(FatReader, ListsWhatSleuthkitListsAndMapsTheBytesItCopies) {
    for (const FixtureCase& c : kFixtures) {
        SCOPED_TRACE(c.image);
        OVL_FAT_FIXTURE_OR_SKIP(bytes, c.image);
        MemoryImageSource image(std::move(bytes));
        const volumes::ImageVolume volume = fatVolumeOf(image);
        const auto [offset, length] = test::fatFixtureVolume(bytesFolder, c.image);
        EXPECT_EQ(volume.offset, offset);
        EXPECT_EQ(volume.length, length);
        const std::unique_ptr<fs::FilesystemReader> reader = fs::openVolumeReader(image, volume);
        EXPECT_EQ(reader->filesystemName(), c.filesystemName);

        std::vector<std::string> walked;
        test::walkVolume(*reader, image, reader->resolve("/"), walked);
        std::vector<std::string> expected = test::readLines(bytesFolder / (std::string(c.image) + ".tree"));
        std::sort(walked.begin(), walked.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(walked, expected);
    }
}

TEST(FatReader, FragmentedFileIsMappedClusterByClusterWhereSleuthkitFindsIt) {
    for (const FixtureCase& c : kFixtures) {
        SCOPED_TRACE(c.image);
        OVL_FAT_FIXTURE_OR_SKIP(bytes, c.image);
        MemoryImageSource image(std::move(bytes));
        const volumes::ImageVolume volume = fatVolumeOf(image);
        FatReader reader(image, volume);
        const fs::FileLayout layout = reader.layout(reader.resolve("frag/fragmented file.bin"));

        std::vector<std::string> sectors;
        std::uint64_t position = 0;
        bool jumps = false;
        for (std::size_t i = 0; i < layout.segments.size(); ++i) {
            const fs::LayoutSegment& s = layout.segments[i];
            EXPECT_EQ(s.fileOffset, position);
            EXPECT_LE(s.length, reader.geometry().clusterSize);
            position += s.length;
            if (i > 0) jumps |= layout.segments[i - 1].imageOffset + reader.geometry().clusterSize != s.imageOffset;
            for (std::uint64_t at = 0; at < s.length; at += 512) {
                sectors.push_back(std::to_string((s.imageOffset - volume.offset + at) / 512));
            }
        }
        EXPECT_EQ(position, 5000u);
        EXPECT_TRUE(jumps) << "the fixture's file is not fragmented";
        std::istringstream listed(test::readLines(bytesFolder / (std::string(c.image) + ".fragmented")).at(0));
        std::vector<std::string> expected{std::istream_iterator<std::string>(listed), {}};
        std::erase(expected, "0");  // istat pads its rows of sectors with zeros
        EXPECT_EQ(sectors, expected);
    }
}

TEST(FatReader, ResolvesTheSpellingListGives) {
    OVL_FAT_FIXTURE_OR_SKIP(bytes, "fat16");
    MemoryImageSource image(std::move(bytes));
    FatReader reader(image, fatVolumeOf(image));
    const fs::ImageFile root = reader.resolve("/");
    EXPECT_TRUE(root.directory);
    EXPECT_EQ(root.path, "");
    EXPECT_EQ(root.identity, 0u);  // the fixed root region of FAT16
    EXPECT_EQ(reader.resolve(""), root);

    const fs::ImageFile deep = reader.resolve("d1/d2/d3/d4/d5/d6/d7/d8/deep.txt");
    EXPECT_FALSE(deep.directory);
    EXPECT_EQ(deep.size, 19u);
    EXPECT_EQ(reader.resolve("\u00dcn\u00efc\u00f6d\u00e9 \u00f1ame.txt").size, 17u);
    EXPECT_EQ(reader.resolve("readme.txt").path, "readme.txt");  // 8.3 name with lower-case flags
    EXPECT_EQ(reader.list(reader.resolve("many")).size(), 300u);
    EXPECT_TRUE(reader.list(reader.resolve("d1/d2/empty folder")).empty());

    const struct {
        const char* path;
        const char* error;
    } failures[] = {
        {"README.TXT", "path not found; use the spelling returned by browse: README.TXT"},
        {"d1/D2/d3", "path not found; use the spelling returned by browse: d1/D2"},
        {"frag/part1.bin", "path not found; use the spelling returned by browse: frag/part1.bin"},  // deleted
        {"gone.txt", "path not found; use the spelling returned by browse: gone.txt"},
        {"readme.txt/x", "path is not a directory"},
        {"/readme.txt", "use a relative image path, or / for the root"},
        {"a/../readme.txt", "unsafe image path"},
    };
    for (const auto& f : failures) EXPECT_EQ(errorOf([&] { reader.resolve(f.path); }), f.error) << f.path;
}

TEST(FatReader, PathsDeeperThan64ComponentsAreRefused) {
    OVL_FAT_FIXTURE_OR_SKIP(bytes, "fat12");
    MemoryImageSource image(std::move(bytes));
    FatReader reader(image, fatVolumeOf(image));
    std::string path = "deep";
    for (int i = 1; i < 64; ++i) path += "/l";
    EXPECT_TRUE(reader.resolve(path).directory);  // 64 components
    EXPECT_EQ(errorOf([&] { reader.resolve(path + "/leaf.txt"); }), "filesystem path is too deep");
}

TEST(FatReader, RecordsCarryTheEntryWordsAndPropertiesShowThemUnsigned) {
    OVL_FAT_FIXTURE_OR_SKIP(bytes, "fat32");
    MemoryImageSource image(std::move(bytes));
    FatReader reader(image, fatVolumeOf(image));
    const fs::ImageFile root = reader.resolve("");
    EXPECT_EQ(root.identity, reader.geometry().rootCluster);
    const fs::ImageFile folder = reader.resolve("many");
    EXPECT_EQ(folder.fatAttributes, 0x10);
    EXPECT_EQ(folder.size, 0u);
    fs::ImageFile file = reader.resolve("big.bin");
    EXPECT_EQ(file.validLength, std::numeric_limits<std::uint64_t>::max());
    EXPECT_NE(file.fatDate, 0);
    file.fatDate = 0xFFFF;
    file.fatTime = 0x1234;
    file.fatAttributes = 0x20;
    const fs::EntryProperties expected = {
        {"fat_modified_date", "65535"}, {"fat_modified_time", "4660"}, {"fat_attributes", "32"}};
    EXPECT_EQ(reader.properties(file), expected);
}

TEST(FatReader, AllocatedRangesAreTheUsedSectorsFsstatShows) {
    for (const FixtureCase& c : kFixtures) {
        SCOPED_TRACE(c.image);
        OVL_FAT_FIXTURE_OR_SKIP(bytes, c.image);
        MemoryImageSource image(std::move(bytes));
        const volumes::ImageVolume volume = fatVolumeOf(image);
        FatReader reader(image, volume);
        std::vector<sources::BadRegion> runs;
        for (const std::string& line : test::readLines(bytesFolder / (std::string(c.image) + ".allocated"))) {
            std::istringstream row(line);
            std::uint64_t first = 0, last = 0;
            row >> first >> last;
            runs.push_back({volume.offset + first * 512, (last - first + 1) * 512});
        }
        EXPECT_EQ(reader.allocatedRanges(), image::mergeAllocatedRanges(runs));
    }
}

TEST(FatReader, WholeImageAndPartitionVolumesAreProbedAsFat) {
    for (const FixtureCase& c : kFixtures) {
        SCOPED_TRACE(c.image);
        OVL_FAT_FIXTURE_OR_SKIP(bytes, c.image);
        MemoryImageSource image(std::move(bytes));
        const auto [offset, length] = test::fatFixtureVolume(bytesFolder, c.image);
        EXPECT_EQ(fs::identifyVolumeFilesystem(image, offset, length), "FAT");
        EXPECT_EQ(probeFat(fs::VolumeSource(image, offset, 511, kOutsideVolume)), "");
    }
}

}  // namespace
}  // namespace ovl::fs::fat
