// The Btrfs reader over volumes made by mkfs.btrfs --rootdir and by the kernel, compared with
// what btrfs restore and the read-only mount show in the same volumes.
#include <gtest/gtest.h>

#include <algorithm>

#include "files/volume_discovery.h"
#include "fs/btrfs/btrfs_fixtures.h"
#include "fs/btrfs/btrfs_reader.h"
#include "fs/filesystem_registry.h"
#include "test_support/error_text.h"
#include "test_support/memory_image_source.h"

namespace ovl::fs::btrfs {
namespace {

using test::errorOf;
using test::MemoryImageSource;

// True when every placed byte of every file lies inside the allocation map.
bool insideMap(const std::vector<sources::BadRegion>& map, std::uint64_t offset, std::uint64_t length) {
    // The range has to fit inside a single entry. One that runs across two touching entries counts
    // as outside, so the map is expected to join neighbours.
    return std::any_of(map.begin(), map.end(), [&](const sources::BadRegion& r) {
        return offset >= r.offset && offset + length <= r.offset + r.length;
    });
}

// Goes the whole way a user's image does, from volume discovery through the registry to the
// reader, and compares a walk of every entry with the recorded tree. Both sides are sorted, so the
// order of listing does not matter.
TEST(BtrfsReader, ListsWhatRestoreOrTheMountShowsAndMapsTheSameBytes) {
    for (const char* name : {"crc32c", "mixed", "xxhash", "sha256", "mounted"}) {
        SCOPED_TRACE(name);
        // The macro also declares bytesFolder, used for the comparison below. A skip returns from
        // the whole test, not from this round of the loop, so "mounted", which may be impossible
        // to make, has to stay last.
        OVL_BTRFS_FIXTURE_OR_SKIP(bytes, name);
        MemoryImageSource image(std::move(bytes));
        const std::vector<volumes::ImageVolume> volumes = files::discoverImageVolumes(image, 512);
        // Must stop the test, since volumes[0] is read next.
        ASSERT_EQ(volumes.size(), 1u);
        EXPECT_EQ(volumes[0].filesystem, "Btrfs");
        const std::unique_ptr<fs::FilesystemReader> reader = fs::openVolumeReader(image, volumes[0]);
        EXPECT_EQ(reader->filesystemName(), "Btrfs");
        EXPECT_EQ(test::sortedVolumeWalk(*reader, image), test::sortedTreeFile(bytesFolder, name));
    }
}

TEST(BtrfsReader, AllocationMapHoldsTheSuperblockAndEveryPlacedFileByte) {
    for (const char* name : {"crc32c", "mixed", "mounted"}) {
        SCOPED_TRACE(name);
        OVL_BTRFS_FIXTURE_OR_SKIP(bytes, name);
        MemoryImageSource image(std::move(bytes));
        BtrfsReader reader(image, {1, 0, image.size(), "Btrfs"});
        const std::vector<sources::BadRegion> map = reader.allocatedRanges();
        ASSERT_FALSE(map.empty());
        EXPECT_TRUE(insideMap(map, 65536, 4096));
        // Looks at the last entry alone, which relies on the map being sorted by offset.
        EXPECT_LE(map.back().offset + map.back().length, image.size());
        std::uint64_t total = 0;
        for (const sources::BadRegion& r : map) total += r.length;
        // A map that covered the whole image would pass every insideMap check, so it must leave
        // some space free.
        EXPECT_LT(total, image.size());
        for (const char* path : {"big.bin", "random.bin", "fragmented.bin", "sparse.bin", "subvol/folder/deeper.bin"}) {
            fs::ImageFile file;
            try {
                file = reader.resolve(path);
            } catch (const ToolError&) {
                continue;  // not on this volume
            }
            for (const fs::LayoutSegment& s : reader.layout(file).segments) {
                // Sparse segments have no bytes in the image and missing ones cannot be read. A
                // decoded segment's length counts decompressed bytes, so adding it to imageOffset
                // would not give a range of the image.
                if (!s.sparse && !s.missing && !s.decoder) {
                    EXPECT_TRUE(insideMap(map, s.imageOffset, s.length)) << path;
                }
            }
        }
    }
}

TEST(BtrfsReader, EntriesCarryEscapedNamesReasonsAndIdentities) {
    OVL_BTRFS_FIXTURE_OR_SKIP(bytes, "crc32c");
    MemoryImageSource image(std::move(bytes));
    BtrfsReader reader(image, {1, 0, image.size(), "Btrfs"});
    EXPECT_EQ(reader.browseNote(),
              "Btrfs subvolumes and snapshots are listed as directories and extract as full copies.");
    const fs::ImageFile root = reader.resolve("");
    EXPECT_TRUE(root.directory);
    EXPECT_EQ(root.identity, 1u);
    // The empty path and "/" both name the root, yet a leading slash before a name is refused
    // further down.
    EXPECT_EQ(reader.resolve("/"), root);
    const fs::ImageFile link = reader.resolve("link");
    EXPECT_EQ(link.unsupportedReason, "Btrfs symbolic links are not extracted");
    // The entry can be resolved and listed; asking for its content fails with the same text it
    // carries as its reason.
    EXPECT_EQ(errorOf([&] { reader.layout(link); }), "Btrfs symbolic links are not extracted");
    EXPECT_EQ(reader.list(reader.resolve("many")).size(), 200u);
    EXPECT_TRUE(reader.list(reader.resolve("empty folder")).empty());
    EXPECT_GT(reader.resolve("readme.txt").modifiedUnix, 0);
    // A file kept inside its leaf has inline bytes and no segment.
    const fs::FileLayout inlined = reader.layout(reader.resolve("inline.txt"));
    EXPECT_EQ(inlined.inlineBytes, std::vector<std::uint8_t>(1500, 'i'));
    EXPECT_TRUE(inlined.segments.empty());

    const struct {
        std::string path;
        const char* error;
    } failures[] = {
        {"readme.txt/x", "path is not a directory: readme.txt"},
        {"nope/x", "Btrfs path not found: nope/x"},
        {"D1", "Btrfs path not found: D1"},
        {"/readme.txt", "use a relative image path, or / for the root"},
    };
    for (const auto& f : failures) EXPECT_EQ(errorOf([&] { reader.resolve(f.path); }), f.error) << f.path;
    // A default-made ImageFile has an identity this reader never gave out, so layout must refuse
    // it and not fall back to some other entry.
    EXPECT_EQ(errorOf([&] { reader.layout(fs::ImageFile{}); }), "unknown Btrfs entry identity");
}

TEST(BtrfsReader, KernelVolumeDecodesCompressedExtentsAndShowsSubvolumes) {
    OVL_BTRFS_FIXTURE_OR_SKIP(bytes, "mounted");
    MemoryImageSource image(std::move(bytes));
    BtrfsReader reader(image, {1, 0, image.size(), "Btrfs"});
    for (const char* path : {"zstd text.txt", "zlib/zlib text.txt"}) {
        const fs::FileLayout layout = reader.layout(reader.resolve(path));
        const auto decoded = std::count_if(layout.segments.begin(), layout.segments.end(),
                                           [](const fs::LayoutSegment& s) { return s.decoder != nullptr; });
        // One extent decodes to at most 128 KiB, so a longer file has to be split into many
        // decoded segments.
        EXPECT_GT(decoded, 10) << path;
        // A decoder serves any slice of its segment, and nothing past it.
        const fs::LayoutSegment& first = *std::find_if(layout.segments.begin(), layout.segments.end(),
                                                       [](const fs::LayoutSegment& s) { return s.decoder != nullptr; });
        const std::vector<std::uint8_t> whole = first.decoder->decode(0, first.length);
        // Bytes 100 to 149 must equal the same stretch of the full decode: offsets count in
        // decompressed bytes from the segment's start.
        const std::vector<std::uint8_t> slice = first.decoder->decode(100, 50);
        EXPECT_TRUE(std::equal(slice.begin(), slice.end(), whole.begin() + 100));
        // The first byte past the end is already refused, not answered with a short or empty
        // result.
        EXPECT_EQ(errorOf([&] { first.decoder->decode(first.length, 1); }),
                  "Btrfs decoder request lies outside its extent");
    }
    // A compressed file small enough to live in its leaf is decoded while the layout is made, and
    // gives bytes instead of a segment.
    EXPECT_FALSE(reader.layout(reader.resolve("compressed inline.txt")).inlineBytes.empty());
    // Preallocated bytes and the holes of a sparse file (one inside, one at the end) read as zeros.
    const fs::FileLayout prealloc = reader.layout(reader.resolve("prealloc.bin"));
    EXPECT_TRUE(prealloc.segments.back().sparse);
    const fs::FileLayout sparse = reader.layout(reader.resolve("sparse.bin"));
    EXPECT_GE(std::count_if(sparse.segments.begin(), sparse.segments.end(),
                            [](const fs::LayoutSegment& s) { return s.sparse; }),
              2);
    // The hole at the end has no data after it to mark its extent, so it must appear as a segment
    // of its own for the file to keep its full length.
    EXPECT_TRUE(sparse.segments.back().sparse);
    EXPECT_EQ(reader.resolve("fifo").unsupportedReason,
              "Btrfs special files (devices, pipes, sockets) are not extracted");
    // The nested subvolume is not part of the snapshot: its entry there is an empty placeholder
    // with an identity of its own.
    const fs::ImageFile placeholder = reader.resolve("snapshot/nested");
    EXPECT_TRUE(placeholder.directory);
    EXPECT_TRUE(reader.list(placeholder).empty());
    // The reader finds an entry's content by its identity. A shared one would let the empty
    // placeholder stand in for the real subvolume, which holds one entry.
    EXPECT_NE(placeholder.identity, reader.resolve("subvol/nested").identity);
    EXPECT_EQ(reader.list(reader.resolve("subvol/nested")).size(), 1u);
}

}  // namespace
}  // namespace ovl::fs::btrfs
