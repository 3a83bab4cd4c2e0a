// The ext reader over volumes made by mke2fs and by the kernel, compared with what debugfs and
// sleuthkit read in the same volumes.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "core/byte_order.h"
#include "files/volume_discovery.h"
#include "fs/ext/ext_fixtures.h"
#include "fs/ext/ext_reader.h"
#include "fs/filesystem_registry.h"
#include "image/allocated_ranges.h"
#include "test_support/error_text.h"
#include "test_support/memory_image_source.h"

namespace ovl::fs::ext {
namespace {

using test::errorOf;
using test::MemoryImageSource;

// Compares the ext reader with recorded output of other tools over volumes of several variants and
// block sizes. Two tests run through the whole fixture table, one for names and contents and one
// for allocation. The others take a single volume for names, paths and holes, for the limits of
// probing, and for structures that the kernel wrote. Expected data is read from files beside the
// fixture image, so a comparison needs both from the same fixture folder.
constexpr const char* kLinkReason = "ext symbolic links and special files are not extracted";

struct FixtureCase {
    const char* image;
    const char* variant;
    std::uint32_t blockSize;
};

const FixtureCase kFixtures[] = {
    {"ext2-1k", "ext2", 1024},   {"ext3-4k", "ext3", 4096},     {"ext4-4k", "ext4", 4096},
    {"ext4-64k", "ext4", 65536}, {"ext4-nocsum", "ext4", 4096}, {"ext4-no64", "ext4", 4096},
    {"ext4-i128", "ext4", 4096},
};

TEST(ExtReader, ListsWhatDebugfsListsAndMapsTheBytesItDumps) {
    for (const FixtureCase& c : kFixtures) {
        SCOPED_TRACE(c.image);
        OVL_EXT_FIXTURE_OR_SKIP(bytes, c.image);
        MemoryImageSource image(std::move(bytes));
        const std::vector<volumes::ImageVolume> volumes = files::discoverImageVolumes(image, 512);
        ASSERT_EQ(volumes.size(), 1u);
        // Discovery knows just the family from the superblock's magic; the opened reader then
        // tells ext2, ext3 and ext4 apart.
        EXPECT_EQ(volumes[0].filesystem, "ext2/3/4");
        const std::unique_ptr<fs::FilesystemReader> reader = fs::openVolumeReader(image, volumes[0]);
        EXPECT_EQ(reader->filesystemName(), c.variant);
        EXPECT_EQ(test::sortedVolumeWalk(*reader, image), test::sortedTreeFile(bytesFolder, c.image));
    }
}

TEST(ExtReader, AllocatedRangesAreTheBlocksDumpe2fsDoesNotListAsFree) {
    for (const FixtureCase& c : kFixtures) {
        SCOPED_TRACE(c.image);
        OVL_EXT_FIXTURE_OR_SKIP(bytes, c.image);
        MemoryImageSource image(std::move(bytes));
        ExtReader reader(image, {1, 0, image.size(), "ext2/3/4"});
        const std::uint64_t blockSize = reader.superblock().blockSize;
        std::vector<sources::BadRegion> expected;
        // The first block not yet accounted for. It starts at block 0 even where the first data
        // block is 1, so the boot block counts as allocated.
        std::uint64_t next = 0;
        for (const std::string& line : test::readLines(bytesFolder / (std::string(c.image) + ".free"))) {
            std::istringstream row(line);
            std::uint64_t first = 0, last = 0;
            row >> first >> last;
            // The blocks between two free runs are in use. A first row of "100 199" adds blocks 0
            // to 99 and moves on to block 200.
            image::addAllocatedRange(expected, next * blockSize, (first - next) * blockSize);
            next = last + 1;
        }
        // The blocks after the last free run are in use as well; without any free run this one
        // range covers the volume.
        image::addAllocatedRange(expected, next * blockSize, (reader.superblock().blockCount - next) * blockSize);
        EXPECT_EQ(reader.allocatedRanges(), expected);
    }
}

TEST(ExtReader, EntriesCarryEscapedNamesReasonsAndInodes) {
    OVL_EXT_FIXTURE_OR_SKIP(bytes, "ext4-4k");
    MemoryImageSource image(std::move(bytes));
    ExtReader reader(image, {1, 0, image.size(), "ext2/3/4"});
    const fs::ImageFile root = reader.resolve("");
    EXPECT_TRUE(root.directory);
    EXPECT_EQ(root.identity, 2u);
    // The empty path and a lone slash must give the same entry in all its fields, not just the
    // same inode.
    EXPECT_EQ(reader.resolve("/"), root);

    const std::vector<fs::ImageFile> entries = reader.list(root);
    std::vector<std::string> names;
    for (const fs::ImageFile& e : entries) names.push_back(e.path);
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    // Escapes are made byte by byte. The first letter of "con", a reserved device name on Windows,
    // becomes %63, and the two UTF-8 bytes of a capital U with diaeresis become %C3%9C. Bytes that
    // are not valid UTF-8 go the same way, so such names are still listed.
    for (const char* name : {"%63on", "a%3Ab%25c.txt", "trailing dot%2E", "not utf-8 %FF%FE%C3.bin",
                             "%C3%9Cn%C3%AFc%C3%B6d%C3%A9 %C3%B1ame.txt"}) {
        EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
    }
    // Links and special files can be resolved and carry a reason; the error comes when their
    // layout is asked for.
    for (const char* path : {"fast link", "slow link", "fifo"}) {
        const fs::ImageFile entry = reader.resolve(path);
        EXPECT_EQ(entry.unsupportedReason, kLinkReason) << path;
        EXPECT_EQ(errorOf([&] { reader.layout(entry); }), kLinkReason) << path;
    }
    const fs::ImageFile readme = reader.resolve("readme.txt");
    // Two names of one file lead to the same inode number.
    EXPECT_EQ(reader.resolve("hard link.txt").identity, readme.identity);
    EXPECT_GT(readme.modifiedUnix, 0);
    EXPECT_EQ(reader.list(reader.resolve("many")).size(), 300u);
    EXPECT_TRUE(reader.list(reader.resolve("empty folder")).empty());
    // The flag marks a hashed folder, so the count of 300 above was really taken from one with an
    // index.
    EXPECT_NE(reader.readInode(static_cast<std::uint32_t>(reader.resolve("many").identity)).flags & kInodeFlagIndex, 0u)
        << "e2fsck -D left the folder unindexed";

    // Islands of data between holes: sparse segments between the placed ones, a trailing hole.
    const fs::FileLayout islands = reader.layout(reader.resolve("islands.bin"));
    EXPECT_EQ(islands.state, "intact");
    EXPECT_GE(std::count_if(islands.segments.begin(), islands.segments.end(),
                            [](const fs::LayoutSegment& s) { return s.sparse; }),
              12);
    EXPECT_TRUE(islands.segments.back().sparse);
    // The last hole must reach the end of the file: twelve steps of 256 KiB and 100,000 bytes
    // more, 3,245,728 in all.
    EXPECT_EQ(islands.segments.back().fileOffset + islands.segments.back().length, 12u * 256 * 1024 + 100000);

    // A file used as a folder is named by itself, but a name that is not found is reported with
    // the full path. Matching is case-sensitive, so "D2" does not find "d2".
    const struct {
        const char* path;
        const char* error;
    } failures[] = {
        {"readme.txt/x", "path is not a directory: readme.txt"},
        {"nope/x", "ext path not found: nope/x"},
        {"d1/D2", "ext path not found: d1/D2"},
        {"con", "unsafe image path"},  // the listed name is %63on
        {"/readme.txt", "use a relative image path, or / for the root"},
        {"a/../readme.txt", "unsafe image path"},
    };
    for (const auto& f : failures) EXPECT_EQ(errorOf([&] { reader.resolve(f.path); }), f.error) << f.path;
}

TEST(ExtReader, ProbesOnlyTheMagicAndNeedsTwoKilobytes) {
    OVL_EXT_FIXTURE_OR_SKIP(bytes, "ext2-1k");
    MemoryImageSource image(std::move(bytes));
    EXPECT_EQ(probeExt(fs::VolumeSource(image, 0, image.size(), kOutsideVolume)), "ext2/3/4");
    // The superblock fills bytes 1024 to 2047, so a volume of 2,047 bytes is one byte too short.
    // Probing answers that with an empty name, whereas opening such a volume below throws.
    EXPECT_EQ(probeExt(fs::VolumeSource(image, 0, 2047, kOutsideVolume)), "");
    // Starting 1,024 bytes later, the probe looks at image offset 2048, where this volume has no
    // superblock.
    EXPECT_EQ(probeExt(fs::VolumeSource(image, 1024, image.size() - 1024, kOutsideVolume)), "");
    EXPECT_EQ(errorOf([&] { ExtReader(image, {1, 0, 2047, "ext2/3/4"}); }), "ext read outside volume");
}

// The kernel-written volume: what mke2fs -d does not make (fragmented files, unwritten extents,
// a kernel-built htree of 5,000 entries).
TEST(ExtReader, KernelWrittenVolumeReadsAsDebugfsReadsIt) {
    // The fixture is requested for its folder, where the files of the mounted volume lie; its own
    // bytes are not read here.
    OVL_EXT_FIXTURE_OR_SKIP(bytes, "ext4-4k");
    if (std::filesystem::exists(bytesFolder / "mounted.skip")) {
        // The first line of the skip file is the reason shown for the skipped test.
        GTEST_SKIP() << test::readLines(bytesFolder / "mounted.skip").at(0);
    }
    MemoryImageSource image(test::readFileBytes(bytesFolder / "mounted.img"));
    ExtReader reader(image, {1, 0, image.size(), "ext2/3/4"});
    EXPECT_EQ(test::sortedVolumeWalk(reader, image), test::sortedTreeFile(bytesFolder, "mounted"));

    EXPECT_EQ(reader.list(reader.resolve("many")).size(), 5000u);
    EXPECT_NE(reader.readInode(static_cast<std::uint32_t>(reader.resolve("many").identity)).flags & kInodeFlagIndex,
              0u);

    const fs::FileLayout fragmented = reader.layout(reader.resolve("fragmented.bin"));
    std::size_t placed = 0;
    // Holes are left out of the count, so a file with one run of data and a hole does not pass as
    // fragmented.
    for (const fs::LayoutSegment& s : fragmented.segments) placed += s.sparse ? 0 : 1;
    EXPECT_GT(placed, 1u) << "the fixture's file is not fragmented";

    const fs::FileLayout unwritten = reader.layout(reader.resolve("unwritten.bin"));
    ASSERT_FALSE(unwritten.segments.empty());
    EXPECT_FALSE(unwritten.segments.front().sparse);
    // Unwritten extents have blocks of their own but must read as zeros, so they are mapped as
    // sparse after the part that was written. Together they end at 64 * 4096 = 262,144 bytes.
    EXPECT_TRUE(unwritten.segments.back().sparse);
    EXPECT_EQ(unwritten.segments.back().fileOffset + unwritten.segments.back().length, 64u * 4096);

    const fs::FileLayout hole = reader.layout(reader.resolve("trailing hole.bin"));
    EXPECT_TRUE(hole.segments.back().sparse);
    // The hole ends at the file's size and not at a block boundary: 200,000 bytes, where 49 whole
    // blocks of 4 KiB would make 200,704.
    EXPECT_EQ(hole.segments.back().fileOffset + hole.segments.back().length, 200000u);
    EXPECT_EQ(reader.resolve("slow link").unsupportedReason, kLinkReason);
}

}  // namespace
}  // namespace ovl::fs::ext
