// The ISO 9660 reader over images made by xorriso and genisoimage, compared with what xorriso
// and 7-Zip extract from the same images.
#include <gtest/gtest.h>

#include <algorithm>

#include "files/volume_discovery.h"
#include "fs/filesystem_registry.h"
#include "fs/iso9660/iso9660_fixtures.h"
#include "fs/iso9660/iso9660_reader.h"
#include "test_support/cancel_probe_clock.h"
#include "test_support/memory_image_source.h"
#include "test_support/temp_dir.h"

namespace ovl::fs::iso9660 {
namespace {

using test::MemoryImageSource;

// `image` is the base name of both the `.img` file and the `.tree` listing it is compared with;
// `name` is what the opened reader must call the filesystem.
struct FixtureCase {
    const char* image;
    const char* name;
};

const FixtureCase kFixtures[] = {
    {"xorriso-rj", "ISO 9660 (Rock Ridge)"}, {"plain", "ISO 9660"},
    {"rr", "ISO 9660 (Rock Ridge)"},         {"joliet", "ISO 9660 (Joliet)"},
    {"rr-joliet", "ISO 9660 (Rock Ridge)"},  {"hybrid", "ISO 9660 (Rock Ridge)"},
};

// Takes a copy, so that two listings compare regardless of walk order. Duplicates stay, so an
// entry served twice still fails the comparison.
std::vector<std::string> sortedLines(std::vector<std::string> lines) {
    std::sort(lines.begin(), lines.end());
    return lines;
}

// One region must hold the whole span: bytes 4096 to 6143 split over two adjoining regions do not
// count as covered.
bool covered(const std::vector<sources::BadRegion>& ranges, std::uint64_t offset, std::uint64_t length) {
    return std::any_of(ranges.begin(), ranges.end(), [&](const sources::BadRegion& r) {
        return r.offset <= offset && offset + length <= r.offset + r.length;
    });
}

// Every directory and file extent of the served tree lies inside the allocated ranges.
void expectAllocated(fs::FilesystemReader& reader, const fs::ImageFile& directory,
                     const std::vector<sources::BadRegion>& ranges) {
    // A directory's `identity` is used as the sector number of its extent, so 20 means byte 40960.
    // The recursion keeps no record of visited directories and ends only because the served tree
    // has no loops.
    EXPECT_TRUE(covered(ranges, directory.identity * 2048, directory.size)) << directory.path;
    for (const fs::ImageFile& entry : reader.list(directory)) {
        if (entry.directory) {
            expectAllocated(reader, entry, ranges);
        } else if (entry.unsupportedReason.empty()) {
            // Entries with an unsupported reason are passed over without asking for their layout.
            for (const fs::LayoutSegment& s : reader.layout(entry).segments) {
                EXPECT_TRUE(covered(ranges, s.imageOffset, s.length)) << entry.path;
            }
        }
    }
}

TEST(Iso9660Reader, ListsAndMapsWhatXorrisoAnd7ZipExtract) {
    for (const FixtureCase& c : kFixtures) {
        SCOPED_TRACE(c.image);
        // Declares both `bytes` and `bytesFolder`. A missing tool skips the whole test, not just
        // this round of the loop.
        OVL_ISO9660_FIXTURE_OR_SKIP(bytes, c.image);
        MemoryImageSource image(std::move(bytes));
        const std::vector<volumes::ImageVolume> volumes = files::discoverImageVolumes(image, 512);
        ASSERT_FALSE(volumes.empty());
        // Discovery gives the same plain name for each fixture; the Rock Ridge or Joliet variant
        // is known only from the opened reader, checked below.
        EXPECT_EQ(volumes[0].filesystem, "ISO 9660");
        EXPECT_EQ(volumes[0].offset, 0u);
        const std::unique_ptr<fs::FilesystemReader> reader = fs::openVolumeReader(image, volumes[0]);
        EXPECT_EQ(reader->filesystemName(), c.name);
        std::vector<std::string> lines;
        test::walkVolume(*reader, image, reader->resolve(""), lines);
        EXPECT_EQ(sortedLines(lines), sortedLines(test::readLines(bytesFolder / (std::string(c.image) + ".tree"))));
        const std::vector<sources::BadRegion> ranges = reader->allocatedRanges();
        expectAllocated(*reader, reader->resolve(""), ranges);
        // No file or directory extent accounts for sectors 0 to 17 (36864 bytes), the 16-sector
        // system area and the first two descriptor sectors, so they are checked separately.
        EXPECT_TRUE(covered(ranges, 0, 18 * 2048));
    }
}

// Directory pieces are read thousands of times a second: the cancel marker is looked at on the
// shared timer, not at each of them, and a cancel still ends the walk once the interval passed.
TEST(Iso9660ReaderDeathTest, WalkLooksAtTheCancelMarkerOnlyOncePerInterval) {
    OVL_ISO9660_FIXTURE_OR_SKIP(bytes, "rr");
    MemoryImageSource image(std::move(bytes));
    const std::vector<volumes::ImageVolume> volumes = files::discoverImageVolumes(image, 512);
    ASSERT_FALSE(volumes.empty());
    const std::unique_ptr<fs::FilesystemReader> reader = fs::openVolumeReader(image, volumes[0]);
    // The listing has one line per entry, which gives the count the walk has to report.
    const std::size_t entries = test::readLines(bytesFolder / "rr.tree").size();
    test::TempDir control;
    // The walk runs in a child process that must exit with code 0. The anchored pattern requires
    // the full entry count before the cancel message, so a cancel noticed too early fails, as does
    // a walk that never notices it.
    EXPECT_EXIT(test::walkTwiceAcrossTheCancelInterval(*reader, image, control.path()), testing::ExitedWithCode(0),
                "^" + std::to_string(entries) + " walked; cancelled by user during [A-Za-z0-9 ]+\n$");
}

TEST(Iso9660Reader, RelocatedFoldersShowAtTheirChildLinks) {
    OVL_ISO9660_FIXTURE_OR_SKIP(bytes, "rr");
    MemoryImageSource image(std::move(bytes));
    // Opens the reader directly, without discovery, on a volume that starts at 0 and spans the
    // image. The size comes from `image` because `bytes` has been moved from.
    Iso9660Reader reader(image, {1, 0, image.bytes().size(), "ISO 9660"});
    EXPECT_EQ(reader.browseNote(),
              "Serving Rock Ridge names from the ISO 9660 directory tree. Rock Ridge names are byte strings; bytes "
              "outside ASCII are shown as %HH.");
    // The holding folder still resolves but lists nothing, so relocated folders are not shown
    // twice.
    EXPECT_TRUE(reader.list(reader.resolve("rr_moved")).empty());
    // ISO 9660 allows eight directory levels counting the root, so `d7` is the eighth and `d8` has
    // to be relocated. Resolving it by its original path proves that the child link is followed.
    const fs::ImageFile deep = reader.resolve("d1/d2/d3/d4/d5/d6/d7/d8");
    EXPECT_TRUE(deep.directory);
    EXPECT_EQ(reader.list(deep).size(), 1u);
    // Goes on below the relocated folder, down to a file, to show that lookups continue normally
    // past the link.
    EXPECT_EQ(reader.resolve("d1/d2/d3/d4/d5/d6/d7/d8/d9/d10/deep.txt").size, 17u);
}

TEST(Iso9660Reader, HybridImageShowsTheIsoVolumeAndThePartitionsOfItsMbr) {
    OVL_ISO9660_FIXTURE_OR_SKIP(bytes, "hybrid");
    MemoryImageSource image(std::move(bytes));
    const std::vector<volumes::ImageVolume> volumes = files::discoverImageVolumes(image, 512);
    std::vector<std::string> filesystems;
    for (const volumes::ImageVolume& v : volumes) filesystems.push_back(v.filesystem);
    // The FAT volume may be at any position in the list; only the ISO volume has a fixed place,
    // the first.
    EXPECT_NE(std::find(filesystems.begin(), filesystems.end(), "FAT"), filesystems.end());
    EXPECT_EQ(filesystems[0], "ISO 9660");
}

}  // namespace
}  // namespace ovl::fs::iso9660
