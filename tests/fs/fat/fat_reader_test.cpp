// The FAT reader over volumes made by mkfs.fat and mtools, compared with what sleuthkit reads
// in the same volumes.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <map>
#include <sstream>
#include <tuple>

#include "files/image_catalog_builder.h"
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

// The image name also forms the names of the fixture's side files, such as "fat12.tree",
// "fat12.fragmented" and "fat12.allocated". The filesystem name is the reader's own, with the FAT
// width, and is more exact than the registry's plain "FAT".
struct FixtureCase {
    const char* image;
    const char* filesystemName;
};

// FAT12 and FAT16 each stand here twice, as a bare volume and inside a partition, so a reader that
// forgets to add the volume's offset fails on the partitioned images even if it passes on the bare
// ones.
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
    // An image without a FAT volume gives a default-made volume and no failure at this point, so
    // the calling test has to notice it through its own expectations.
    return {};
}

TEST(FatReader, ListsWhatSleuthkitListsAndMapsTheBytesItCopies) {
    for (const FixtureCase& c : kFixtures) {
        SCOPED_TRACE(c.image);
        // The macro declares two names: bytes, the image's content, and bytesFolder, the folder
        // that holds the side files. The bytes are moved away on the next line, while the folder
        // is still needed further down.
        OVL_FAT_FIXTURE_OR_SKIP(bytes, c.image);
        MemoryImageSource image(std::move(bytes));
        const volumes::ImageVolume volume = fatVolumeOf(image);
        const auto [offset, length] = test::fatFixtureVolume(bytesFolder, c.image);
        EXPECT_EQ(volume.offset, offset);
        EXPECT_EQ(volume.length, length);
        // Opened through the registry and not as a FatReader, so this test also covers the choice
        // of driver by the volume's filesystem name.
        const std::unique_ptr<fs::FilesystemReader> reader = fs::openVolumeReader(image, volume);
        EXPECT_EQ(reader->filesystemName(), c.filesystemName);

        std::vector<std::string> walked;
        test::walkVolume(*reader, image, reader->resolve("/"), walked);
        std::vector<std::string> expected = test::readLines(bytesFolder / (std::string(c.image) + ".tree"));
        // Both lists are sorted because the order of the walk is not under test. They stay
        // vectors, so an entry that is listed twice or left out still makes them differ.
        std::sort(walked.begin(), walked.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(walked, expected);
    }
}

// Turns the layout of one file into the list of volume sectors it occupies and compares that with
// the listing made by istat, so a wrong cluster chain shows up as a wrong sector number.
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
            // Segments must follow each other in the file without a hole or an overlap, starting
            // at 0.
            EXPECT_EQ(s.fileOffset, position);
            // Holds for neighbouring clusters too: they stay separate segments, which the jump
            // check below relies on when it expects the next start exactly one cluster further on.
            EXPECT_LE(s.length, reader.geometry().clusterSize);
            position += s.length;
            // With clusters of 2048 bytes and a previous segment at 10240, a next start of 12288
            // is no jump and 16384 is one.
            if (i > 0) jumps |= layout.segments[i - 1].imageOffset + reader.geometry().clusterSize != s.imageOffset;
            // Sector numbers count from the start of the volume, hence the subtraction of its
            // offset. A last piece shorter than a sector still adds that sector: the 5000 bytes
            // fill 9 sectors (4608 bytes) and 392 bytes of a tenth, so 10 numbers are collected.
            for (std::uint64_t at = 0; at < s.length; at += 512) {
                sectors.push_back(std::to_string((s.imageOffset - volume.offset + at) / 512));
            }
        }
        EXPECT_EQ(position, 5000u);
        // Guards the test itself. On a file laid out in one run, a reader that ignored the cluster
        // chain and simply read on would pass all the other checks.
        EXPECT_TRUE(jumps) << "the fixture's file is not fragmented";
        std::istringstream listed(test::readLines(bytesFolder / (std::string(c.image) + ".fragmented")).at(0));
        std::vector<std::string> expected{std::istream_iterator<std::string>(listed), {}};
        std::erase(expected, "0");  // istat pads its rows of sectors with zeros
        EXPECT_EQ(sectors, expected);
    }
}

// Lookup goes by the exact spelling, so these cases pair paths that resolve with near misses of
// them.
TEST(FatReader, ResolvesTheSpellingListGives) {
    OVL_FAT_FIXTURE_OR_SKIP(bytes, "fat16");
    MemoryImageSource image(std::move(bytes));
    FatReader reader(image, fatVolumeOf(image));
    const fs::ImageFile root = reader.resolve("/");
    EXPECT_TRUE(root.directory);
    EXPECT_EQ(root.path, "");
    EXPECT_EQ(root.identity, 0u);  // the fixed root region of FAT16
    // The empty path and "/" both name the root, whose own path is empty in either case.
    EXPECT_EQ(reader.resolve(""), root);

    const fs::ImageFile deep = reader.resolve("d1/d2/d3/d4/d5/d6/d7/d8/deep.txt");
    EXPECT_FALSE(deep.directory);
    EXPECT_EQ(deep.size, 19u);
    EXPECT_EQ(reader.resolve("\u00dcn\u00efc\u00f6d\u00e9 \u00f1ame.txt").size, 17u);
    EXPECT_EQ(reader.resolve("readme.txt").path, "readme.txt");  // 8.3 name with lower-case flags
    EXPECT_EQ(reader.list(reader.resolve("many")).size(), 300u);
    // A FAT folder without files still stores its "." and ".." entries, so an empty list also
    // shows that those two are left out.
    EXPECT_TRUE(reader.list(reader.resolve("d1/d2/empty folder")).empty());

    // The path in a message ends at the component that failed: "d1/D2/d3" is reported as "d1/D2",
    // and "readme.txt/x" as "readme.txt". A leading slash is refused although "/" alone is
    // accepted.
    const struct {
        const char* path;
        const char* error;
    } failures[] = {
        {"README.TXT", "path not found; use the spelling returned by browse: README.TXT"},
        {"d1/D2/d3", "path not found; use the spelling returned by browse: d1/D2"},
        {"frag/part1.bin", "path not found; use the spelling returned by browse: frag/part1.bin"},  // deleted
        {"gone.txt", "path not found; use the spelling returned by browse: gone.txt"},
        {"readme.txt/x", "path is not a directory: readme.txt"},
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
    // One component before the loop and 63 added by it make 64, the largest count that resolves.
    for (int i = 1; i < 64; ++i) path += "/l";
    EXPECT_TRUE(reader.resolve(path).directory);  // 64 components
    // The 65th component is refused for its depth, with a text other than the one for a path that
    // is not found.
    EXPECT_EQ(errorOf([&] { reader.resolve(path + "/leaf.txt"); }), "filesystem path is too deep");
}

// The bytes a layout places, read from the image's bytes.
std::vector<std::uint8_t> placedBytes(const std::vector<std::uint8_t>& image, const fs::FileLayout& layout) {
    std::vector<std::uint8_t> out;
    for (const fs::LayoutSegment& segment : layout.segments) {
        // Takes imageOffset as a position in the whole image, not in the volume, and does not look
        // at the sparse and missing flags. It therefore suits only layouts whose segments all lie
        // in the image and stand in file order.
        const auto at = image.begin() + static_cast<std::ptrdiff_t>(segment.imageOffset);
        out.insert(out.end(), at, at + static_cast<std::ptrdiff_t>(segment.length));
    }
    return out;
}

// Volumes with one chain of 65 and of 70 folders (mmd; fsck.fat finds them clean): the reader's
// walk of the volume reads every folder, so TOP.TXT at the root is whole, alone and in the
// catalog. A path names at most 64 components and the catalog walks 64 levels: each of those
// limits fails only what lies beyond it. Turned into a cycle (the last folder's entry made to
// start at the first folder's cluster), the chain is read once and TOP.TXT stays whole.
TEST(FatReader, FolderChainsDeeperThanAnyPathLeaveTheOtherFilesWhole) {
    // With 65 levels the last folder is the first one that no path can name; with 70, several
    // folders lie beyond that limit.
    for (const int levels : {65, 70}) {
        SCOPED_TRACE(levels);
        const std::string name = "deep" + std::to_string(levels);
        OVL_FAT_FIXTURE_OR_SKIP(original, name);
        const std::vector<std::uint8_t> top = test::readFileBytes(originalFolder / (name + "-TOP.TXT"));
        // Ends as D1/D2/.../D64, the deepest path that resolve accepts on these volumes.
        std::string path = "D1";
        for (int level = 2; level <= 64; ++level) path += "/D" + std::to_string(level);
        // The image gets a copy, because the original bytes are used again for the cycle and for
        // the run "as made".
        MemoryImageSource probe(original);
        FatReader healthy(probe, fatVolumeOf(probe));
        // The last folder and its parent, listed down from the 64th.
        fs::ImageFile parent = healthy.resolve(path);
        // resolve cannot name D65, but list takes an entry instead of a path and so gets past the
        // limit one level at a time. For 65 the loop below does not run and last is D65; for 70 it
        // runs five times and ends with parent D69 and last D70.
        fs::ImageFile last = healthy.list(parent).front();
        for (int level = 66; level <= levels; ++level) {
            parent = last;
            last = healthy.list(parent).front();
        }
        // front() takes whatever entry comes first, so this makes sure that the descent really
        // followed the chain before any bytes are changed.
        ASSERT_EQ(last.path, parent.path + "/D" + std::to_string(levels));
        const std::uint64_t first = healthy.resolve("D1").identity;

        std::vector<std::uint8_t> cycle = original;
        const FatGeometry& g = healthy.geometry();
        // A folder's identity is its first cluster, and FAT numbers data clusters from 2. With
        // clusters of 2048 bytes, identity 5 lies 3 * 2048 = 6144 bytes after dataOffset.
        const std::uint64_t parentCluster = g.dataOffset + (parent.identity - 2) * g.clusterSize;
        // A short name is stored in 11 bytes, filled up with spaces and without a dot, so the name
        // is padded and then cut to that length.
        const std::string entryName = ("D" + std::to_string(levels) + "         ").substr(0, 11);
        std::uint64_t entry = parentCluster;
        // Steps through the 32-byte entries of the parent's first cluster. The assertion runs
        // after each step and before the next comparison, so the search ends with a failure at the
        // cluster's end and does not run into foreign data.
        while (!std::equal(entryName.begin(), entryName.end(), cycle.begin() + static_cast<std::ptrdiff_t>(entry))) {
            entry += 32;
            ASSERT_LT(entry, parentCluster + g.clusterSize);
        }
        // Bytes 26 and 27 of an entry hold the low word of its first cluster, low byte first:
        // cluster 0x0103 is written as 03 01. The last folder now leads back to D1.
        cycle[entry + 26] = static_cast<std::uint8_t>(first);
        cycle[entry + 27] = static_cast<std::uint8_t>(first >> 8);

        for (const auto& [what, bytes] : {std::pair{"as made", original}, std::pair{"made a cycle", cycle}}) {
            SCOPED_TRACE(what);
            MemoryImageSource image(bytes);
            FatReader alone(image, fatVolumeOf(image));
            const fs::FileLayout layout = alone.layout(alone.resolve("TOP.TXT"));
            EXPECT_EQ(std::tie(layout.state, layout.detail), std::tie("intact", ""));
            EXPECT_EQ(placedBytes(bytes, layout), top);
            EXPECT_EQ(errorOf([&] { alone.resolve(path + "/D65"); }), "filesystem path is too deep");

            // A second reader on the same image, so the catalog starts without anything the first
            // reader may have kept from the layout call.
            FatReader cataloged(image, fatVolumeOf(image));
            files::ImageCatalog catalog;
            files::catalogVolume(catalog, 1, cataloged);
            std::map<std::string, std::string> notIntact;
            for (const files::ImageCatalogEntry& row : catalog.entries) {
                // Collecting every row that is not intact lets the single comparison below also
                // state that all other rows are intact.
                if (row.state != "intact") notIntact[row.path] = row.state + ": " + row.detail;
            }
            // The failure is put on the 64th folder, whose content lies beyond the catalog's
            // depth, and no row for a deeper folder may report one.
            EXPECT_EQ(notIntact,
                      (std::map<std::string, std::string>{{path, "metadata-only: image catalog depth exceeded"}}));
            const auto row = std::find_if(catalog.entries.begin(), catalog.entries.end(),
                                          [](const files::ImageCatalogEntry& e) { return e.path == "TOP.TXT"; });
            ASSERT_NE(row, catalog.entries.end());
            EXPECT_EQ(std::tie(row->state, row->size, row->missingBytes),
                      std::make_tuple(std::string("intact"), std::uint64_t{3000}, std::uint64_t{0}));
        }
    }
}

TEST(FatReader, RecordsCarryTheEntryWordsAndPropertiesShowThemUnsigned) {
    OVL_FAT_FIXTURE_OR_SKIP(bytes, "fat32");
    MemoryImageSource image(std::move(bytes));
    FatReader reader(image, fatVolumeOf(image));
    const fs::ImageFile root = reader.resolve("");
    // On FAT32 the root is an ordinary cluster chain and has a first cluster to serve as its
    // identity, unlike the fixed root region of FAT16, whose identity is 0.
    EXPECT_EQ(root.identity, reader.geometry().rootCluster);
    const fs::ImageFile folder = reader.resolve("many");
    EXPECT_EQ(folder.fatAttributes, 0x10);
    EXPECT_EQ(folder.size, 0u);
    fs::ImageFile file = reader.resolve("big.bin");
    EXPECT_EQ(file.validLength, std::numeric_limits<std::uint64_t>::max());
    EXPECT_NE(file.fatDate, 0);
    // The values are set by hand to make the printing visible: 0xFFFF would come out as -1 if it
    // were treated as a signed 16-bit word, and 0x1234 is 4660. That they appear at all shows that
    // properties works from the entry it is given and does not read the volume again.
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
            // A row names its first and last sector, both included, counted from the volume's
            // start. The row "4 7" becomes (7 - 4 + 1) * 512 = 2048 bytes at volume.offset + 2048.
            runs.push_back({volume.offset + first * 512, (last - first + 1) * 512});
        }
        // The listed runs go through the merge first, so the comparison does not depend on how the
        // listing splits neighbouring runs.
        EXPECT_EQ(reader.allocatedRanges(), image::mergeAllocatedRanges(runs));
    }
}

TEST(FatReader, WholeImageAndPartitionVolumesAreProbedAsFat) {
    for (const FixtureCase& c : kFixtures) {
        SCOPED_TRACE(c.image);
        OVL_FAT_FIXTURE_OR_SKIP(bytes, c.image);
        MemoryImageSource image(std::move(bytes));
        // The place comes from the fixture's own description and not from volume discovery, so a
        // fault in discovery cannot hide one in the probe.
        const auto [offset, length] = test::fatFixtureVolume(bytesFolder, c.image);
        EXPECT_EQ(fs::identifyVolumeFilesystem(image, offset, length), "FAT");
        // A volume one byte short of a sector cannot hold a boot sector. The probe must answer
        // "not FAT" with an empty string, and not let the source's outside-volume error escape.
        EXPECT_EQ(probeFat(fs::VolumeSource(image, offset, 511, kOutsideVolume)), "");
    }
}

}  // namespace
}  // namespace ovl::fs::fat
