// The one path walk every reader's resolve runs: from the root through each reader's child
// lookup, refusing the 65th component even where a looping or deep tree would go on.
#include <gtest/gtest.h>

#include <memory>

#include "core/byte_order.h"
#include "fs/ext/ext_fixtures.h"
#include "fs/ext/ext_reader.h"
#include "fs/filesystem_reader.h"
#include "fs/hfs/hfs_reader.h"
#include "fs/hfs/hfs_test_volume.h"
#include "fs/path_walk.h"
#include "test_support/error_text.h"
#include "test_support/memory_image_source.h"

namespace ovl::fs {
namespace {

using test::errorOf;
using test::MemoryImageSource;

// A root holding the file "f" and the folder "loop", which lists itself again as "loop".
class LoopReader final : public FilesystemReader {
public:
    std::vector<ImageFile> list(const ImageFile& directory) override {
        if (!directory.directory) throw ToolError("path is not a directory");
        const std::string prefix = directory.path.empty() ? "" : directory.path + "/";
        ImageFile loop;
        loop.path = prefix + "loop";
        loop.directory = true;
        if (!directory.path.empty()) return {loop};
        ImageFile file;
        file.path = "f";
        return {file, loop};
    }
    FileLayout layout(const ImageFile&) override { return {}; }
    std::vector<sources::BadRegion> allocatedRanges() override { return {}; }
    std::string filesystemName() override { return "loop"; }

protected:
    ImageFile rootEntry() override {
        ImageFile root;
        root.directory = true;
        return root;
    }
};

std::string repeated(const std::string& first, const std::string& next, std::size_t components) {
    std::string path = first;
    for (std::size_t i = 1; i < components; ++i) path += "/" + next;
    return path;
}

TEST(PathWalk, TheDefaultLookupFindsEachPrefixInItsParentsListing) {
    LoopReader reader;
    const struct {
        std::string path;
        std::string found;  // the entry's path, or "" where `error` is thrown
        std::string error;
    } cases[] = {
        {"", "", ""},
        {"/", "", ""},
        {"f", "f", ""},
        {"loop/loop", "loop/loop", ""},
        {repeated("loop", "loop", kMaxPathComponents), repeated("loop", "loop", kMaxPathComponents), ""},
        {repeated("loop", "loop", kMaxPathComponents + 1), "", "filesystem path is too deep"},
        {"nothing/loop", "", "path not found; use the spelling returned by browse: nothing"},
        {"loop/nothing", "", "path not found; use the spelling returned by browse: loop/nothing"},
        {"f/loop", "", "path is not a directory: f"},
        {"/f", "", "use a relative image path, or / for the root"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        ImageFile found;
        EXPECT_EQ(errorOf([&] { found = reader.resolve(c.path); }), c.error);
        if (c.error.empty()) {
            EXPECT_EQ(found.path, c.found);
        }
    }
}

// Byte position of the record named `name` in the ext directory block at `block`.
std::size_t extRecordNamed(const std::vector<std::uint8_t>& bytes, std::uint64_t block, std::uint32_t blockSize,
                           const std::string& name) {
    for (std::uint64_t at = block; at + 8 < block + blockSize;) {
        const std::uint16_t length = core::loadLe16(bytes.data() + at + 4);
        if (length < 8) break;
        if (std::size_t{bytes[at + 6]} == name.size() && std::equal(name.begin(), name.end(), bytes.begin() + at + 8))
            return at;
        at += length;
    }
    ADD_FAILURE() << "no ext directory record named " << name;
    return 0;
}

TEST(PathWalk, ReadersWithTheirOwnLookupStopAtTheSixtyFifthComponent) {
    // ext: d1/d2's entry "d3" made to name d2 itself, so that d2/d3/d3/... never ends.
    OVL_EXT_FIXTURE_OR_SKIP(ext, "ext4-nocsum");
    {
        MemoryImageSource image(ext);
        ext::ExtReader reader(image, volumes::ImageVolume{1, 0, image.size(), "ext2/3/4"});
        const auto d2 = static_cast<std::uint32_t>(reader.resolve("d1/d2").identity);
        const FileLayout layout = reader.mapFileLayout(reader.readInode(d2));
        const std::size_t record =
            extRecordNamed(ext, layout.segments.at(0).imageOffset, reader.superblock().blockSize, "d3");
        core::storeLe32(ext.data() + record, d2);
    }
    // HFS: a chain of 64 folders, as deep as its catalog lets a tree be.
    test::HfsTestVolume hfs;
    for (std::uint32_t i = 0; i < kMaxPathComponents; ++i) hfs.folder(16 + i, i == 0 ? 2 : 15 + i, u"d");
    const std::vector<std::uint8_t> hfsBytes = hfs.build();

    const struct {
        const char* reader;
        std::vector<std::uint8_t> bytes;
        std::function<std::unique_ptr<FilesystemReader>(MemoryImageSource&)> open;
        std::string deepest;  // a path of kMaxPathComponents components that names a folder
    } cases[] = {
        {"ext", ext,
         [](MemoryImageSource& image) {
             return std::make_unique<ext::ExtReader>(image, volumes::ImageVolume{1, 0, image.size(), "ext2/3/4"});
         },
         "d1/d2/" + repeated("d3", "d3", kMaxPathComponents - 2)},
        {"HFS", hfsBytes,
         [](MemoryImageSource& image) {
             return std::make_unique<hfs::HfsReader>(image, volumes::ImageVolume{1, 0, image.size(), "HFS+"});
         },
         repeated("d", "d", kMaxPathComponents)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reader);
        MemoryImageSource image(c.bytes);
        const std::unique_ptr<FilesystemReader> reader = c.open(image);
        EXPECT_TRUE(reader->resolve(c.deepest).directory);
        EXPECT_EQ(errorOf([&] { reader->resolve(c.deepest + "/x"); }), "filesystem path is too deep");
    }
}

}  // namespace
}  // namespace ovl::fs
