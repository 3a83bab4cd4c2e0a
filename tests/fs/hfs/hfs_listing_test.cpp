// Listing, streams, layouts and the allocation map of HFS+ volumes written by the test builder.
#include <gtest/gtest.h>

#include "core/byte_order.h"
#include "fs/hfs/hfs_reader.h"
#include "fs/hfs/hfs_test_volume.h"
#include "test_support/error_text.h"
#include "test_support/memory_image_source.h"
#include "test_support/volume_walk.h"

namespace ovl::fs::hfs {
namespace {

using test::errorOf;
using test::HfsTestEntry;
using test::HfsTestVolume;
using test::MemoryImageSource;

struct Fixture {
    HfsTestVolume volume;
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint8_t> data = test::hfsTestPattern(10000, 1);
    std::vector<std::uint8_t> resource = test::hfsTestPattern(5000, 2);
    std::vector<std::uint8_t> fragmented = test::hfsTestPattern(20 * 4096 - 100, 3);

    Fixture() {
        volume.folder(16, 2, u"folder");
        volume.file(17, 16, u"data.bin", data, resource).modified = 3600;
        volume.file(18, 2, u"empty", {});
        // Twenty one-block extents, every other block: twelve of them in two overflow records.
        HfsTestEntry& f = volume.file(19, 2, u"fragmented", fragmented);
        for (std::uint32_t i = 0; i < 20; ++i) f.dataExtents.push_back({200 + 2 * i, 1});
        bytes = volume.build();
    }
};

TEST(HfsListing, FilesFoldersAndTheResourceForkAreListedAndMapped) {
    Fixture fx;
    MemoryImageSource image(fx.bytes);
    HfsReader reader(image, {1, 0, fx.bytes.size(), "HFS+"});
    const std::vector<fs::ImageFile> root = reader.list(reader.resolve("/"));
    ASSERT_EQ(root.size(), 3u);
    EXPECT_EQ(root[0].path, "empty");
    EXPECT_EQ(root[1].path, "folder");
    EXPECT_TRUE(root[1].directory);
    EXPECT_EQ(root[1].size, 0u);
    EXPECT_TRUE(reader.layout(root[1]).segments.empty());
    EXPECT_EQ(reader.layout(root[1]).state, "intact");

    const fs::ImageFile file = reader.resolve("folder/data.bin");
    EXPECT_EQ(file.path, "folder/data.bin");
    EXPECT_EQ(file.size, 10000u);
    EXPECT_EQ(file.identity, 17u);
    EXPECT_EQ(file.hfsModified, 3600u);
    EXPECT_EQ(file.namedStreamCount, 1u);
    EXPECT_EQ(reader.properties(file), (fs::EntryProperties{{"hfs_modified_seconds_since_1904", "3600"}}));
    EXPECT_EQ(reader.list(reader.resolve("folder")), std::vector<fs::ImageFile>{file});

    // Three contiguous blocks make one segment of the file's size.
    const fs::FileLayout layout = reader.layout(file);
    ASSERT_EQ(layout.segments.size(), 1u);
    EXPECT_EQ(layout.segments[0].length, 10000u);
    EXPECT_EQ(test::layoutBytes(image, layout), fx.data);

    const std::vector<fs::ImageFile> streams = reader.namedStreams(file);
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams[0].streamName, "com.apple.ResourceFork");
    EXPECT_EQ(streams[0].size, 5000u);
    EXPECT_EQ(streams[0].namedStreamCount, 0u);
    EXPECT_FALSE(streams[0].directory);
    EXPECT_EQ(test::layoutBytes(image, reader.layout(streams[0])), fx.resource);

    // An empty resource fork: no stream, and its layout is empty and intact.
    fs::ImageFile empty = reader.resolve("empty");
    EXPECT_EQ(empty.namedStreamCount, 0u);
    EXPECT_TRUE(reader.namedStreams(empty).empty());
    empty.streamName = "com.apple.ResourceFork";
    EXPECT_TRUE(reader.layout(empty).segments.empty());
    EXPECT_EQ(reader.layout(empty).state, "intact");
    empty.streamName = "com.apple.FinderInfo";
    EXPECT_EQ(errorOf([&] { reader.layout(empty); }), "unknown HFS fork");

    EXPECT_EQ(errorOf([&] { reader.list(file); }), "not an HFS folder");
    EXPECT_EQ(errorOf([&] { reader.resolve("folder/missing/x"); }), "HFS path not found: folder/missing/x");
    EXPECT_EQ(errorOf([&] { reader.resolve("empty/x"); }), "path is not a directory: empty");
    fs::ImageFile stranger = file;
    stranger.identity = 3;
    EXPECT_EQ(errorOf([&] { reader.layout(stranger); }), "unknown HFS catalog ID");
}

TEST(HfsListing, AFileFragmentedIntoTheOverflowTreeReadsWhole) {
    Fixture fx;
    MemoryImageSource image(fx.bytes);
    HfsReader reader(image, {1, 0, fx.bytes.size(), "HFS+"});
    const fs::FileLayout layout = reader.layout(reader.resolve("fragmented"));
    EXPECT_EQ(layout.segments.size(), 20u);
    EXPECT_EQ(layout.state, "intact");
    EXPECT_EQ(test::layoutBytes(image, layout), fx.fragmented);

    // Without its second overflow record the file cannot be mapped; the open still succeeds.
    std::vector<std::uint8_t> bytes = fx.bytes;
    const std::size_t leaf = HfsTestVolume::extentsNode(1);
    ASSERT_EQ(core::loadBe16(&bytes[leaf + 10]), 2u);
    core::storeBe32(&bytes[leaf + core::loadBe16(&bytes[leaf + 4092]) + 8], 17);  // its start block
    MemoryImageSource damaged(bytes);
    HfsReader partial(damaged, {1, 0, bytes.size(), "HFS+"});
    EXPECT_EQ(errorOf([&] { partial.layout(partial.resolve("fragmented")); }),
              "HFS fork needs missing or unreadable overflow extents");
}

TEST(HfsListing, FreeAndUnreadableBlocksBecomeGaps) {
    Fixture fx;
    const std::uint32_t first = fx.volume.dataBlocks.at(17).front().start;
    std::vector<std::uint8_t> bytes = fx.bytes;
    bytes[4096 + (first + 1) / 8] &= static_cast<std::uint8_t>(~(0x80 >> ((first + 1) % 8)));
    MemoryImageSource image(bytes);
    HfsReader reader(image, {1, 0, bytes.size(), "HFS+"});
    const fs::FileLayout layout = reader.layout(reader.resolve("folder/data.bin"));
    ASSERT_EQ(layout.segments.size(), 3u);
    EXPECT_FALSE(layout.segments[0].missing);
    EXPECT_TRUE(layout.segments[1].missing);
    EXPECT_EQ(layout.segments[1].imageOffset, std::uint64_t{first + 1} * 4096);
    EXPECT_FALSE(layout.segments[2].missing);
    EXPECT_EQ(layout.gaps, (std::vector<sources::BadRegion>{{4096, 4096}}));
    EXPECT_EQ(layout.state, "partial");
    EXPECT_EQ(layout.detail, "HFS data references unallocated blocks");

    // Unreadable image bytes just before the free block join its gap.
    MemoryImageSource unreadable(bytes, {{std::uint64_t{first} * 4096 + 4000, 96}});
    HfsReader second(unreadable, {1, 0, bytes.size(), "HFS+"});
    const fs::FileLayout damaged = second.layout(second.resolve("folder/data.bin"));
    EXPECT_EQ(damaged.gaps, (std::vector<sources::BadRegion>{{4000, 4192}}));
    EXPECT_EQ(damaged.state, "partial");
}

TEST(HfsListing, TheAllocationMapFollowsTheBitmap) {
    HfsTestVolume volume(256);
    volume.file(16, 2, u"a", test::hfsTestPattern(3 * 4096, 1));
    const std::vector<std::uint8_t> bytes = volume.build();
    MemoryImageSource image(bytes);
    HfsReader reader(image, {1, 0, bytes.size(), "HFS+"});
    // The metadata and the file's three blocks, then the alternate header's last block.
    EXPECT_EQ(
        reader.allocatedRanges(),
        (std::vector<sources::BadRegion>{{0, (HfsTestVolume::kFirstDataBlock + 3) * 4096ull}, {255 * 4096ull, 4096}}));
}

}  // namespace
}  // namespace ovl::fs::hfs
