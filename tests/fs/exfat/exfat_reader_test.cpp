// The exFAT reader over volumes made by mkfs.exfat and filled through exfat-fuse, compared with
// what the mounted volume and sleuthkit show. Making them attaches a loop device, so the suite's
// name keeps these tests apart from others that count drives.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <sstream>

#include "files/volume_discovery.h"
#include "fs/exfat/exfat_fixtures.h"
#include "fs/exfat/exfat_reader.h"
#include "fs/filesystem_registry.h"
#include "test_support/memory_image_source.h"

namespace ovl::fs::exfat {
namespace {

using test::MemoryImageSource;

// Checks the exFAT reader against two prepared volumes that differ in cluster size, so that the
// same expectations run with small and with large clusters. The first test takes the route a
// caller takes, from volume discovery through the registry to a generic reader, and compares whole
// listings with recorded ones. The second builds the reader directly and looks at how single files
// are placed, then holds those placements against the allocation map.
const struct {
    const char* image;
    std::uint32_t clusterSize;
} kFixtures[] = {{"exfat4k", 4096}, {"exfat128k", 128 * 1024}};

// Every path below `directory`, depth first.
void collectPaths(fs::FilesystemReader& reader, const fs::ImageFile& directory, std::vector<std::string>& paths) {
    for (const fs::ImageFile& entry : reader.list(directory)) {
        // The folder goes in before its contents. The caller sorts the result, so this order does
        // not affect the comparison.
        paths.push_back(entry.path);
        if (entry.directory) collectPaths(reader, entry, paths);
    }
}

TEST(ExfatLoopVolumes, ListsWhatTheMountAndSleuthkitShowWithTheMountedBytes) {
    for (const auto& c : kFixtures) {
        SCOPED_TRACE(c.image);
        OVL_EXFAT_FIXTURE_OR_SKIP(bytes, c.image);
        MemoryImageSource image(std::move(bytes));
        const std::vector<volumes::ImageVolume> volumes = files::discoverImageVolumes(image, 512);
        ASSERT_EQ(volumes.size(), 1u);
        EXPECT_EQ(volumes[0].filesystem, "exFAT");
        const std::unique_ptr<fs::FilesystemReader> reader = fs::openVolumeReader(image, volumes[0]);
        EXPECT_EQ(reader->filesystemName(), "exFAT");

        std::vector<std::string> walked;
        test::walkVolume(*reader, image, reader->resolve("/"), walked);
        std::vector<std::string> expected = test::readLines(bytesFolder / (std::string(c.image) + ".tree"));
        // Both sides are sorted because the walk and the recorded list need not visit folders in
        // the same order.
        std::sort(walked.begin(), walked.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(walked, expected);

        std::vector<std::string> paths;
        collectPaths(*reader, reader->resolve(""), paths);
        expected = test::readLines(bytesFolder / (std::string(c.image) + ".fls"));
        std::sort(paths.begin(), paths.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(paths, expected);
        // An entry set takes at least three records of 32 bytes, so 300 files need 28,800 bytes:
        // eight clusters of 4 KiB, where the folder's own chain must be followed, but one cluster
        // of 128 KiB.
        EXPECT_EQ(reader->list(reader->resolve("many")).size(), 300u);
    }
}

TEST(ExfatLoopVolumes, FileKindsAreMappedWhereTheyLie) {
    for (const auto& c : kFixtures) {
        SCOPED_TRACE(c.image);
        OVL_EXFAT_FIXTURE_OR_SKIP(bytes, c.image);
        MemoryImageSource image(std::move(bytes));
        ExfatReader reader(image, {1, 0, image.size(), "exFAT"});
        EXPECT_EQ(reader.geometry().clusterSize, c.clusterSize);

        // Appended in turn: a FAT chain that jumps, in the sectors istat lists.
        const fs::ImageFile first = reader.resolve("frag/first.bin");
        EXPECT_FALSE(first.contiguous);
        const fs::FileLayout layout = reader.layout(first);
        std::vector<std::string> sectors;
        bool jumps = false;
        for (std::size_t i = 0; i < layout.segments.size(); ++i) {
            const fs::LayoutSegment& s = layout.segments[i];
            // A segment is expected one cluster after the one before it. With 4 KiB clusters,
            // 40960 followed by 45056 is no jump, while 40960 followed by 53248 is.
            if (i > 0) jumps |= layout.segments[i - 1].imageOffset + c.clusterSize != s.imageOffset;
            // Segments become 512-byte sector numbers, the unit of the recorded list: a 4096-byte
            // segment at offset 40960 gives 80 to 87.
            for (std::uint64_t at = 0; at < s.length; at += 512)
                sectors.push_back(std::to_string((s.imageOffset + at) / 512));
        }
        EXPECT_TRUE(jumps) << "the fixture's file is not fragmented";
        std::istringstream listed(test::readLines(bytesFolder / (std::string(c.image) + ".fragmented")).at(0));
        std::vector<std::string> expected{std::istream_iterator<std::string>(listed), {}};
        // Sector 0 holds the boot sector and can't belong to a file, so no real sector is lost
        // here.
        std::erase(expected, "0");  // istat pads its rows of sectors with zeros
        EXPECT_EQ(sectors, expected);

        // Written in one go: one run without a FAT chain.
        const fs::ImageFile contiguous = reader.resolve("contiguous.bin");
        EXPECT_TRUE(contiguous.contiguous);
        const fs::FileLayout run = reader.layout(contiguous);
        for (std::size_t i = 1; i < run.segments.size(); ++i) {
            EXPECT_EQ(run.segments[i].imageOffset, run.segments[i - 1].imageOffset + c.clusterSize);
        }
        const fs::ImageFile empty = reader.resolve("empty.dat");
        EXPECT_EQ((std::tuple{empty.size, empty.identity, reader.layout(empty).segments.size()}),
                  (std::tuple{0ul, 0ul, 0ul}));
        const fs::ImageFile valid = reader.resolve("valid length.bin");
        // With 4 KiB clusters the file is 12,288 bytes long, but only the first 5,000 were
        // written. The rest reads as zeros, hence the sparse last segment.
        EXPECT_EQ((std::pair{valid.validLength, valid.size}), (std::pair{5000ul, 3ul * c.clusterSize}));
        EXPECT_TRUE(reader.layout(valid).segments.back().sparse);

        // Every mapped byte lies in the allocation map.
        const std::vector<sources::BadRegion> allocated = reader.allocatedRanges();
        // The map starts at offset 0 because the structures in front of the clusters count as in
        // use too.
        EXPECT_EQ(allocated.front().offset, 0u);
        for (const auto* file : {&first, &contiguous, &valid}) {
            for (const fs::LayoutSegment& s : reader.layout(*file).segments) {
                if (s.sparse) continue;
                EXPECT_TRUE(std::any_of(allocated.begin(), allocated.end(), [&](const sources::BadRegion& r) {
                    // The whole segment must fit inside a single range; touching one is not
                    // enough.
                    return r.offset <= s.imageOffset && s.imageOffset + s.length <= r.offset + r.length;
                })) << file->path;
            }
        }
    }
}

}  // namespace
}  // namespace ovl::fs::exfat
