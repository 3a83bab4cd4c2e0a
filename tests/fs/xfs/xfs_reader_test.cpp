// The XFS reader over volumes made by mkfs.xfs and by the kernel, compared with the trees the
// volumes were filled from and with what xfs_db reads in them.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "files/volume_discovery.h"
#include "fs/filesystem_registry.h"
#include "fs/xfs/xfs_fixtures.h"
#include "fs/xfs/xfs_reader.h"
#include "image/allocated_ranges.h"
#include "test_support/cancel_probe_clock.h"
#include "test_support/error_text.h"
#include "test_support/memory_image_source.h"
#include "test_support/temp_dir.h"

namespace ovl::fs::xfs {
namespace {

using test::errorOf;
using test::MemoryImageSource;

// Keeps the order of the listing, so a caller can check sorting as well as presence. The paths are
// the full ones from the volume root, such as "small/one.txt".
std::vector<std::string> names(const std::vector<fs::ImageFile>& entries) {
    std::vector<std::string> out;
    for (const fs::ImageFile& e : entries) out.push_back(e.path);
    return out;
}

TEST(XfsReader, ListsWhatWasCopiedInAndMapsItsBytes) {
    for (const char* name : {"v5", "v4"}) {
        SCOPED_TRACE(name);
        OVL_XFS_FIXTURE_OR_SKIP(bytes, name);
        MemoryImageSource image(std::move(bytes));
        const std::vector<volumes::ImageVolume> volumes = files::discoverImageVolumes(image, 512);
        // This has to be an ASSERT: the next lines index volumes[0], and an EXPECT would carry on
        // into an empty vector.
        ASSERT_EQ(volumes.size(), 1u);
        EXPECT_EQ(volumes[0].filesystem, "XFS");
        const std::unique_ptr<fs::FilesystemReader> reader = fs::openVolumeReader(image, volumes[0]);
        EXPECT_EQ(reader->filesystemName(), "XFS");
        EXPECT_NE(reader->browseNote().find("the log is not replayed"), std::string::npos);
        // Both sides are sorted, so the order in which the walk meets the folders does not matter,
        // while one missing, extra or changed entry fails the comparison.
        EXPECT_EQ(test::sortedVolumeWalk(*reader, image), test::sortedTreeFile(bytesFolder, name));
    }
}

// Directory blocks and tree nodes are read thousands of times a second: the cancel marker is
// looked at on the shared timer, not at each of them, and a cancel still ends the walk once the
// interval has passed.
TEST(XfsReaderDeathTest, WalkLooksAtTheCancelMarkerOnlyOncePerInterval) {
    OVL_XFS_FIXTURE_OR_SKIP(bytes, "v5");
    MemoryImageSource image(std::move(bytes));
    const std::vector<volumes::ImageVolume> volumes = files::discoverImageVolumes(image, 512);
    ASSERT_EQ(volumes.size(), 1u);
    const std::unique_ptr<fs::FilesystemReader> reader = fs::openVolumeReader(image, volumes[0]);
    // The count comes from the recorded tree and not from a walk, so the pattern below also proves
    // that the walk was complete before the cancel took effect.
    const std::size_t entries = test::sortedTreeFile(bytesFolder, "v5").size();
    test::TempDir control;
    // EXPECT_EXIT runs the walk in a child process, so its exit does not end the test program, and
    // matches the pattern against the child's stderr. The anchors allow nothing before the entry
    // count and nothing after the cancel message.
    EXPECT_EXIT(test::walkTwiceAcrossTheCancelInterval(*reader, image, control.path()), testing::ExitedWithCode(0),
                "^" + std::to_string(entries) + " walked; cancelled by user during [A-Za-z0-9 ]+\n$");
}

TEST(XfsReader, AllocatedRangesAreTheBlocksXfsDbDoesNotListAsFree) {
    for (const char* name : {"v5", "v4"}) {
        SCOPED_TRACE(name);
        OVL_XFS_FIXTURE_OR_SKIP(bytes, name);
        MemoryImageSource image(std::move(bytes));
        XfsReader reader(image, {1, 0, image.size(), "XFS"});
        const XfsSuperblock& sb = reader.superblock();
        // Built as the complement of the free list: what lies between one free run and the next
        // counts as allocated. It goes through the same addAllocatedRange helper for each piece,
        // and the final comparison is exact, including the order of the ranges.
        std::vector<sources::BadRegion> expected;
        // The pair (group, next) is a cursor: blocks before it are already dealt with, either
        // added as allocated or skipped as free.
        std::uint64_t group = 0;
        std::uint64_t next = 0;
        // Adds what lies between the cursor and block `block` of group g. With the cursor at group
        // 0, block 100, a row "2 10 5" adds group 0 from block 100 to its end, the whole of group
        // 1, and blocks 0 to 9 of group 2; the caller then moves next to 15. Rows must be ordered
        // by group and start, because block - next is unsigned and would wrap.
        const auto until = [&](std::uint64_t g, std::uint64_t block) {
            // next is reset after the body has run, so the first group passed still starts at the
            // old cursor and the later ones at block 0. The length is asked for per group since
            // the last group of an XFS volume can be shorter.
            for (; group < g; ++group, next = 0) {
                image::addAllocatedRange(expected, sb.byteOffset(static_cast<std::uint32_t>(group), next),
                                         (sb.groupLength(static_cast<std::uint32_t>(group)) - next) * sb.blockSize);
            }
            // The length is zero when a free run starts right at the cursor, for example at block
            // 0 of a group.
            image::addAllocatedRange(expected, sb.byteOffset(static_cast<std::uint32_t>(group), next),
                                     (block - next) * sb.blockSize);
        };
        for (const std::string& line : test::readLines(bytesFolder / (std::string(name) + ".free"))) {
            std::istringstream row(line);
            std::uint64_t g = 0, start = 0, length = 0;
            // A row holds the group, the first free block within that group and the number of free
            // blocks, in decimal.
            row >> g >> start >> length;
            until(g, start);
            next = start + length;
        }
        // Closes the stretch after the last free run. If the list had no rows, this call alone
        // would mark the whole volume as allocated.
        until(sb.groupCount - 1, sb.groupLength(sb.groupCount - 1));
        EXPECT_EQ(reader.allocatedRanges(), expected);
    }
}

TEST(XfsReader, EntriesCarryEscapedNamesReasonsAndInodes) {
    for (const char* name : {"v5", "v4"}) {
        SCOPED_TRACE(name);
        OVL_XFS_FIXTURE_OR_SKIP(bytes, name);
        MemoryImageSource image(std::move(bytes));
        XfsReader reader(image, {1, 0, image.size(), "XFS"});
        const fs::ImageFile root = reader.resolve("");
        EXPECT_TRUE(root.directory);
        EXPECT_EQ(root.identity, reader.superblock().rootInode);
        EXPECT_EQ(reader.resolve("/"), root);

        const std::vector<std::string> listed = names(reader.list(root));
        EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end()));
        // The stored names are "con", "a:b%c.txt", "trailing." and "Ünïcödé.txt". Windows reserves
        // the first, forbids the colon and drops a final dot; the last is escaped byte by byte
        // from its UTF-8 form. The percent sign is escaped too, so a literal one cannot be
        // mistaken for an escape.
        for (const char* entry : {"%63on", "a%3Ab%25c.txt", "trailing%2E", "%C3%9Cn%C3%AFc%C3%B6d%C3%A9.txt"}) {
            EXPECT_NE(std::find(listed.begin(), listed.end(), entry), listed.end()) << entry;
        }
        // Resolving a link or a fifo succeeds and the entry carries the reason; it is the request
        // for a layout that fails, with the same text.
        EXPECT_EQ(reader.resolve("link").unsupportedReason, "XFS symbolic links are not extracted");
        EXPECT_EQ(reader.resolve("fifo").unsupportedReason, "XFS special files are not extracted");
        EXPECT_EQ(errorOf([&] { reader.layout(reader.resolve("link")); }), "XFS symbolic links are not extracted");
        // 1600000000 is a moment in September 2020, so a time left at zero fails here.
        EXPECT_GT(reader.resolve("readme.txt").modifiedUnix, 1600000000);

        // A short-form folder, and a folder of data, leaf, node and free-index blocks.
        const fs::ImageFile small = reader.resolve("small");
        EXPECT_EQ(reader.readInode(small.identity).format, kFormatLocal);
        EXPECT_EQ(names(reader.list(small)), (std::vector<std::string>{"small/one.txt", "small/two.txt"}));
        const fs::ImageFile many = reader.resolve("many");
        EXPECT_GT(reader.extents(reader.readInode(many.identity)).size(), 2u);
        EXPECT_EQ(reader.list(many).size(), 1000u);
        EXPECT_TRUE(reader.list(reader.resolve("empty_folder")).empty());
        // A folder gives an empty layout and not an error, unlike the link above.
        EXPECT_TRUE(reader.layout(many).segments.empty());

        // The messages differ in what they name: a file used as a folder is named by itself,
        // without the rest of the path, while a path that is not found is quoted whole. The last
        // row is refused although it would normalise to an existing file.
        const struct {
            const char* path;
            const char* error;
        } failures[] = {
            {"readme.txt/x", "path is not a directory: readme.txt"},
            {"nope/x", "XFS path not found: nope/x"},
            {"d1/D2", "XFS path not found: d1/D2"},
            {"con", "unsafe image path"},  // the listed name is %63on
            {"a/../readme.txt", "unsafe image path"},
        };
        for (const auto& f : failures) EXPECT_EQ(errorOf([&] { reader.resolve(f.path); }), f.error) << f.path;
    }
}

TEST(XfsReader, ProbeNeedsTheMagicAVersionAndTheStatedSize) {
    OVL_XFS_FIXTURE_OR_SKIP(bytes, "v5");
    MemoryImageSource image(std::move(bytes));
    // VolumeSource takes a start and a length, so each call shows the probe another window of one
    // image: the whole, less than one 512-byte sector, a cut end, and a start past the superblock.
    // The probe answers a mismatch with an empty string, whereas the constructor below throws.
    EXPECT_EQ(probeXfs(fs::VolumeSource(image, 0, image.size(), kOutsideVolume)), "XFS");
    EXPECT_EQ(probeXfs(fs::VolumeSource(image, 0, 511, kOutsideVolume)), "");
    EXPECT_EQ(probeXfs(fs::VolumeSource(image, 0, image.size() - 4096, kOutsideVolume)),
              "");  // shorter than the stated size
    EXPECT_EQ(probeXfs(fs::VolumeSource(image, 512, image.size() - 512, kOutsideVolume)), "");
    EXPECT_EQ(errorOf([&] { XfsReader(image, {1, 0, 511, "XFS"}); }), "XFS read outside volume");
}

// Blocks of a file that lie in free space are missing: a gap, the detail and state "partial".
TEST(XfsReader, DataInFreeSpaceBecomesAGap) {
    OVL_XFS_FIXTURE_OR_SKIP(bytes, "free-data");
    MemoryImageSource image(std::move(bytes));
    XfsReader reader(image, {1, 0, image.size(), "XFS"});
    std::istringstream info(test::readLines(bytesFolder / "free-data.info").at(0));
    std::uint64_t offset = 0, length = 0;
    info >> offset >> length;
    const fs::FileLayout layout = reader.layout(reader.resolve("big.bin"));
    EXPECT_EQ(layout.state, "partial");
    EXPECT_EQ(layout.detail, "XFS data references unallocated blocks");
    // The gap is counted from the start of the file and not of the volume: the first segment's
    // length equals its offset, so the gap begins where the readable data ends.
    EXPECT_EQ(layout.gaps, (std::vector<sources::BadRegion>{{offset, length}}));
    ASSERT_EQ(layout.segments.size(), 2u);
    EXPECT_FALSE(layout.segments[0].missing);
    EXPECT_EQ(layout.segments[0].length, offset);
    EXPECT_TRUE(layout.segments[1].missing);
}

// The kernel-written volume: what the protofile does not make (a btree folder of 5,000 entries,
// an extent btree, unwritten extents, holes).
TEST(XfsReader, KernelWrittenVolumeReadsAsTheMountShowsIt) {
    OVL_XFS_FIXTURE_OR_SKIP(bytes, "v5");
    // The marker file stands in for the mounted image where that could not be made, and its first
    // line is shown as the reason for the skip.
    if (std::filesystem::exists(bytesFolder / "mounted.skip")) {
        GTEST_SKIP() << test::readLines(bytesFolder / "mounted.skip").at(0);
    }
    MemoryImageSource image(test::readFileBytes(bytesFolder / "mounted.img"));
    XfsReader reader(image, {1, 0, image.size(), "XFS"});
    EXPECT_EQ(test::sortedVolumeWalk(reader, image), test::sortedTreeFile(bytesFolder, "mounted"));

    const fs::ImageFile many = reader.resolve("many");
    EXPECT_EQ(reader.list(many).size(), 5000u);
    EXPECT_EQ(reader.readInode(many.identity).format, kFormatBtree);
    EXPECT_EQ(reader.readInode(reader.resolve("small").identity).format, kFormatLocal);

    const fs::ImageFile everyOther = reader.resolve("every other block.bin");
    EXPECT_EQ(reader.readInode(everyOther.identity).format, kFormatBtree);
    const fs::FileLayout islands = reader.layout(everyOther);
    // An exact count, so that holes merged with their neighbours or a lost extent record would
    // show.
    EXPECT_EQ(std::count_if(islands.segments.begin(), islands.segments.end(),
                            [](const fs::LayoutSegment& s) { return s.sparse; }),
              599);

    const fs::FileLayout unwritten = reader.layout(reader.resolve("unwritten.bin"));
    ASSERT_FALSE(unwritten.segments.empty());
    // XFS reserves blocks for an unwritten extent but reads them as zeros, so the reader has to
    // report them as sparse and not map their stale contents. The file starts with real data, and
    // its sparse tail must still reach the full 256 KiB.
    EXPECT_FALSE(unwritten.segments.front().sparse);
    EXPECT_TRUE(unwritten.segments.back().sparse);
    EXPECT_EQ(unwritten.segments.back().fileOffset + unwritten.segments.back().length, 256u * 1024);

    const fs::FileLayout sparse = reader.layout(reader.resolve("sparse.bin"));
    EXPECT_TRUE(sparse.segments.front().sparse);
    EXPECT_TRUE(sparse.segments.back().sparse);
    EXPECT_EQ(reader.resolve("long link").unsupportedReason, "XFS symbolic links are not extracted");
}

}  // namespace
}  // namespace ovl::fs::xfs
