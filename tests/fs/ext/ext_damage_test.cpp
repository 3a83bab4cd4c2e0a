// The ext reader over real volumes with edited bytes: every refusal names what is wrong, and
// damaged data becomes gaps instead of wrong bytes.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "core/byte_order.h"
#include "fs/ext/ext_fixtures.h"
#include "fs/ext/ext_reader.h"
#include "test_support/error_text.h"
#include "test_support/memory_image_source.h"

namespace ovl::fs::ext {
namespace {

using test::errorOf;
using test::MemoryImageSource;

// Damages copies of real ext volumes in memory and checks the exact error text, or the layout that
// remains. Where the place of an edit depends on the volume, a first reader over the undamaged
// bytes finds the inode, bitmap or block, and a second reader then opens the edited bytes. The
// fixture is chosen to suit the edit: volumes with checksums show that a changed byte is noticed,
// and volumes without them let the damage reach the code that interprets the structure. The
// constant is the byte offset of the superblock, to which the field offsets in the edits are
// added.
constexpr std::size_t kSuper = 1024;

// The volume starts at offset 0 and covers the whole image, so the image offsets a reader reports
// can be used directly as indexes into the fixture's bytes. The constructor does the opening
// checks, so a refused volume throws from here.
std::unique_ptr<ExtReader> open(MemoryImageSource& image) {
    return std::make_unique<ExtReader>(image, volumes::ImageVolume{1, 0, image.size(), "ext2/3/4"});
}

// Byte position of inode `number` in the image.
std::uint64_t inodePosition(ExtReader& reader, std::uint32_t number) {
    const ExtSuperblock& sb = reader.superblock();
    // Inode numbers start at 1, hence the subtraction. With 2,048 inodes in a group, inode 2048 is
    // the last of group 0 and inode 2049 the first of group 1.
    const std::uint32_t group = (number - 1) / sb.inodesPerGroup;
    const std::vector<std::uint8_t>& d = reader.readGroupDescriptor(group);
    std::uint64_t table = core::loadLe32(d.data() + 8);
    // Only descriptors of 64 bytes or more hold the upper half of the table's block number. In a
    // 32-byte descriptor, offset 40 would lie past its end.
    if (sb.descriptorSize >= 64) table |= std::uint64_t{core::loadLe32(d.data() + 40)} << 32;
    return table * sb.blockSize + std::uint64_t{(number - 1) % sb.inodesPerGroup} * sb.inodeSize;
}

std::uint64_t descriptorPosition(const ExtSuperblock& sb, std::uint32_t group) {
    // The descriptors start in the block after the superblock's. With 1 KiB blocks the first data
    // block is 1, which gives (1 + 1) * 1024 = 2048; with 4 KiB blocks it is 0, which gives 4096,
    // the base of the descriptor edits in the table of refusals below.
    return (std::uint64_t{sb.firstDataBlock} + 1) * sb.blockSize + std::uint64_t{group} * sb.descriptorSize;
}

std::uint32_t inodeOf(ExtReader& reader, const char* path) {
    return static_cast<std::uint32_t>(reader.resolve(path).identity);
}

TEST(ExtDamage, OpeningRefusesWhatTheReaderCannotTrust) {
    using Edit = std::function<void(std::vector<std::uint8_t>&)>;
    // The expected texts also fix the order of the checks. An edit to a superblock field of
    // ext4-4k makes its checksum stale as well, yet the refusal must name the field, so the
    // checksum has to be compared after the features, creator, block size and geometry. The volume
    // label is not judged by itself, so editing it is what brings out the checksum error. The rows
    // with an empty edit use volumes that are refused as they stand.
    const struct {
        const char* image;
        Edit edit;
        const char* error;
    } cases[] = {
        {"ext4-metabg", [](auto&) {}, "ext filesystem uses unsupported incompatible features or bigalloc"},
        {"ext4-recover", [](auto&) {}, "ext journal recovery is required; this reader does not replay journals"},
        // recovery wins over the unsupported features
        {"ext4-recover", [](auto& b) { b[kSuper + 97] |= 0x80; },
         "ext journal recovery is required; this reader does not replay journals"},
        {"ext4-4k", [](auto& b) { b[kSuper + 97] |= 0x80; },  // inline data
         "ext filesystem uses unsupported incompatible features or bigalloc"},
        {"ext4-4k", [](auto& b) { b[kSuper + 101] |= 0x02; },  // bigalloc
         "ext filesystem uses unsupported incompatible features or bigalloc"},
        {"ext4-4k", [](auto& b) { b[kSuper + 56] = 0; }, "unsupported ext superblock or inode creator"},
        {"ext4-4k", [](auto& b) { b[kSuper + 72] = 1; }, "unsupported ext superblock or inode creator"},
        {"ext4-4k", [](auto& b) { b[kSuper + 24] = 7; }, "unsupported ext block size"},
        {"ext4-4k", [](auto& b) { b[kSuper + 20] = 1; }, "invalid ext filesystem geometry"},
        {"ext2-1k", [](auto& b) { b[kSuper + 20] = 0; }, "invalid ext filesystem geometry"},
        {"ext2-1k", [](auto& b) { b.resize(b.size() - 1024); }, "invalid ext filesystem geometry"},
        {"ext2-1k", [](auto& b) { core::storeLe32(b.data() + kSuper + 40, 1); }, "ext group count limit exceeded"},
        {"ext4-4k", [](auto& b) { b[kSuper + 120] ^= 1; }, "ext superblock checksum mismatch"},  // volume label
        // the root's group descriptor: free block count edited
        {"ext4-4k", [](auto& b) { b[4096 + 12] ^= 1; }, "ext group descriptor checksum mismatch"},
        {"ext4-nocsum", [](auto& b) { b[4096 + 12] ^= 1; }, "ext group descriptor CRC16 mismatch"},
        {"ext4-nocsum", [](auto& b) { b[4096 + 50] ^= 1; }, "ext group descriptor CRC16 mismatch"},  // second piece
        {"ext4-no64", [](auto& b) { b[4096 + 12] ^= 1; }, "ext group descriptor checksum mismatch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.image) + ": " + c.error);
        OVL_EXT_FIXTURE_OR_SKIP(bytes, c.image);
        // The edit has to come before the bytes are moved into the image, which leaves nothing
        // here to change.
        c.edit(bytes);
        MemoryImageSource image(std::move(bytes));
        // Opening alone must fail; no file is resolved or listed.
        EXPECT_EQ(errorOf([&] { open(image); }), c.error);
    }
}

TEST(ExtDamage, ChecksumsOfInodesBitmapsAndDirectoriesAreChecked) {
    OVL_EXT_FIXTURE_OR_SKIP(pristine, "ext4-4k");
    // The three positions come from the undamaged volume, since a damaged one may already refuse
    // to open.
    std::uint64_t readme = 0, bitmap = 0, rootBlock = 0;
    {
        MemoryImageSource image(pristine);
        auto reader = open(image);
        readme = inodePosition(*reader, inodeOf(*reader, "readme.txt"));
        const auto& d = reader->readGroupDescriptor(0);
        // The descriptor starts with the low half of the block bitmap's number, which is
        // multiplied by this fixture's block size of 4096.
        bitmap = std::uint64_t{core::loadLe32(d.data())} * 4096;
        // Inode 2 is the root directory in ext, so its first segment is the directory block to
        // damage.
        const fs::FileLayout rootLayout = reader->mapFileLayout(reader->readInode(2));
        rootBlock = rootLayout.segments.at(0).imageOffset;
    }
    const struct {
        std::uint64_t position;
        const char* error;
    } cases[] = {
        {readme + 8, "ext inode checksum mismatch"},
        {bitmap + 4000, "ext bitmap checksum mismatch"},
        {rootBlock + 40, "ext directory checksum mismatch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        // A fresh copy for each case keeps the errors apart: just one bit differs from the sound
        // volume.
        std::vector<std::uint8_t> bytes = pristine;
        bytes[c.position] ^= 0x10;
        MemoryImageSource image(std::move(bytes));
        // Opening reads the root's group bitmaps; listing reads the root and every entry's inode.
        const std::string error = errorOf([&] {
            auto reader = open(image);
            for (const fs::ImageFile& entry : reader->list(reader->resolve(""))) {
                // A bad inode does not stop the listing; its error is kept in the entry as the
                // reason. Throwing that reason again lets all three cases be compared through the
                // same error text.
                if (entry.path == "readme.txt") throw ToolError(entry.unsupportedReason);
            }
        });
        EXPECT_EQ(error, c.error);
    }
}

TEST(ExtDamage, EntriesNamedAsTheFolderLinksAreListedEscapedWithANote) {
    OVL_EXT_FIXTURE_OR_SKIP(edited, "stray-links");
    MemoryImageSource image(edited);
    auto reader = open(image);
    // The map sorts "sub/%2E" before "sub/.%2E", because the percent sign comes before the dot in
    // ASCII. The expected browse note below names the two in that same order.
    const std::map<std::string, std::string> notes = {
        {"sub/%2E",
         "the directory entry is named \".\" where no such link belongs (a damaged directory); listed as %2E"},
        {"sub/.%2E",
         "the directory entry is named \"..\" where no such link belongs (a damaged directory); listed as .%2E"},
    };
    std::map<std::string, std::string> listed;
    for (const fs::ImageFile& entry : reader->list(reader->resolve("sub"))) listed[entry.path] = entry.nameNote;
    // Comparing the whole map also proves that nothing else is listed and that the ordinary file
    // carries no note.
    EXPECT_EQ(listed, (std::map<std::string, std::string>{{"sub/plain.txt", ""}, *notes.begin(), *notes.rbegin()}));
    // The browse note is read after the folder was listed, and it repeats the note of each renamed
    // entry.
    EXPECT_EQ(reader->browseNote(), "Listed under another name than the one stored: sub/%2E (" + notes.at("sub/%2E") +
                                        "), sub/.%2E (" + notes.at("sub/.%2E") + ").");
    // The escaped name must also work as a path. The file behind it is intact, so the layout's
    // detail carries the note about the name and not a fault in the data.
    for (const auto& [path, note] : notes) {
        const fs::ImageFile file = reader->resolve(path);
        EXPECT_FALSE(file.directory) << path;
        const fs::FileLayout layout = reader->layout(file);
        EXPECT_EQ(layout.state, "intact") << path;
        EXPECT_EQ(layout.detail, note) << path;
    }
    // Every folder's own links, in linear and hashed folders alike, stay out of its listing.
    for (const char* name : {"ext2-1k", "ext4-4k"}) {
        OVL_EXT_FIXTURE_OR_SKIP(healthy, name);
        MemoryImageSource source(healthy);
        auto healthyReader = open(source);
        for (const char* folder : {"", "many", "d1", "empty folder"}) {
            for (const fs::ImageFile& entry : healthyReader->list(healthyReader->resolve(folder))) {
                EXPECT_EQ(entry.nameNote, "") << name << " " << entry.path;
            }
            EXPECT_EQ(healthyReader->browseNote(), "") << name << " " << folder;
        }
    }
}

TEST(ExtDamage, ALoopingExtentTreeIsRefused) {
    // islands.bin has more extents than the inode holds: one index entry in the inode, a leaf
    // block below it. The root claims depth 2 and the leaf becomes an index naming itself.
    OVL_EXT_FIXTURE_OR_SKIP(bytes, "ext4-nocsum");
    // This volume has no metadata checksums, so the edited inode and leaf are not turned away
    // before the tree is walked.
    std::uint64_t inode = 0, leaf = 0;
    {
        MemoryImageSource image(bytes);
        auto reader = open(image);
        inode = inodePosition(*reader, inodeOf(*reader, "islands.bin"));
        // The extent tree's root lies 40 bytes into the inode: a 12-byte header with the depth at
        // offset 6, then the entries.
        const std::uint8_t* root = bytes.data() + inode + 40;
        ASSERT_EQ(core::loadLe16(root + 6), 1) << "the file's extent tree is not one level deep";
        // The index entry splits the child's block number into 32 low bits at offset 4 and 16 high
        // bits at offset 8.
        leaf = (core::loadLe32(root + 12 + 4) | std::uint64_t{core::loadLe16(root + 12 + 8)} << 32) * 4096;
    }
    // With depth 2 in the root, an index of depth 1 below it is plausible, so the first visit to
    // the altered block raises no complaint about depth.
    core::storeLe16(bytes.data() + inode + 40 + 6, 2);
    std::uint8_t* node = bytes.data() + leaf;
    core::storeLe16(node + 2, 1);  // one entry
    core::storeLe16(node + 6, 1);  // depth 1
    core::storeLe32(node + 12, 0);
    // The single entry points back to the block it is stored in. Following it reaches the same
    // block again, and that repeat is what must be reported.
    core::storeLe32(node + 16, static_cast<std::uint32_t>(leaf / 4096));
    core::storeLe16(node + 20, 0);
    MemoryImageSource image(std::move(bytes));
    auto reader = open(image);
    EXPECT_EQ(errorOf([&] { reader->layout(reader->resolve("islands.bin")); }), "cyclic ext extent tree");
}

TEST(ExtDamage, UnallocatedDataAndInodesBecomeGapsAndReasons) {
    OVL_EXT_FIXTURE_OR_SKIP(bytes, "ext2-1k");
    std::uint32_t emptyInode = 0;
    {
        MemoryImageSource image(bytes);
        auto reader = open(image);
        const ExtSuperblock& sb = reader->superblock();
        auto clearBit = [&](std::uint32_t group, std::size_t field, std::uint64_t bit) {
            // Offset 0 of the descriptor selects the block bitmap and offset 4 the inode bitmap,
            // so one helper serves both.
            const std::uint64_t bitmap =
                std::uint64_t{core::loadLe32(reader->readGroupDescriptor(group).data() + field)} * 1024;
            // Bit 13, for example, is in byte 1 under the mask 1 << 5; the other seven bits of the
            // byte stay as they were.
            bytes[bitmap + bit / 8] &= static_cast<std::uint8_t>(~(1u << (bit % 8)));
        };
        auto clearBlock = [&](const char* path) {
            const std::uint64_t block = reader->layout(reader->resolve(path)).segments.at(0).imageOffset / 1024;
            // Bit 0 of the first bitmap stands for the first data block, not for block 0. With a
            // first data block of 1 and 8,192 blocks in a group, block 8193 is bit 0 of group 1.
            const std::uint64_t relative = block - sb.firstDataBlock;
            clearBit(static_cast<std::uint32_t>(relative / sb.blocksPerGroup), 0, relative % sb.blocksPerGroup);
        };
        clearBlock("big.bin");
        clearBlock("d1/d2/d3/d4/d5/deep.txt");
        emptyInode = inodeOf(*reader, "empty.dat");
        clearBit((emptyInode - 1) / sb.inodesPerGroup, 4, (emptyInode - 1) % sb.inodesPerGroup);
    }
    MemoryImageSource image(std::move(bytes));
    auto reader = open(image);

    const fs::FileLayout big = reader->layout(reader->resolve("big.bin"));
    EXPECT_EQ(big.state, "partial");
    EXPECT_EQ(big.detail, "ext data references unallocated blocks");
    // Just the first block was marked free, so the gap is the file's first 1,024 bytes and the
    // remainder is still mapped.
    EXPECT_EQ(big.gaps, (std::vector<sources::BadRegion>{{0, 1024}}));
    EXPECT_TRUE(big.segments.at(0).missing);

    const fs::FileLayout deep = reader->layout(reader->resolve("d1/d2/d3/d4/d5/deep.txt"));
    // When nothing readable is left after the cleared block, the state is missing instead of
    // partial.
    EXPECT_EQ(deep.state, "missing");

    const fs::ImageFile empty = reader->resolve("empty.dat");
    // The folder entry still resolves and keeps its inode number, but the inode's contents are not
    // used: the size stays 0 and the reason says why.
    EXPECT_EQ(empty.unsupportedReason, "ext directory references an unallocated inode");
    EXPECT_EQ(empty.identity, emptyInode);
    EXPECT_EQ(empty.size, 0u);
}

TEST(ExtDamage, LazyGroupsSendAllocationToTheFullSweep) {
    OVL_EXT_FIXTURE_OR_SKIP(bytes, "ext2-1k");
    MemoryImageSource pristine(bytes);
    // The superblock is copied because the reader it comes from is destroyed at the end of this
    // statement.
    const ExtSuperblock sb = open(pristine)->superblock();
    ASSERT_GE(sb.groupCount, 2u);
    // Flag 0x2 marks the group's block bitmap as uninitialized. Group 1 is used because opening
    // reads the bitmaps of the root's group, which is group 0.
    bytes[descriptorPosition(sb, 1) + 18] |= 0x2;  // no group descriptor checksum on this volume
    MemoryImageSource image(std::move(bytes));
    auto reader = open(image);
    EXPECT_EQ(errorOf([&] { reader->allocatedRanges(); }),
              "ext lazy allocation groups require bitmap reconstruction; using the full sweep");
    // Asking about one block of the lazy group answers "not allocated", while asking for its
    // bitmap or for the full list of ranges throws.
    EXPECT_FALSE(reader->isBlockAllocated(sb.firstDataBlock + sb.blocksPerGroup));
    EXPECT_EQ(errorOf([&] { reader->readBitmap(1, kBlockBitmap); }), "ext allocation bitmap is uninitialized");
    // Blocks and groups are counted from 0, so each count is itself the first number out of range.
    EXPECT_EQ(errorOf([&] { reader->isBlockAllocated(sb.blockCount); }), "ext block outside filesystem");
    EXPECT_EQ(errorOf([&] { reader->readGroupDescriptor(sb.groupCount); }), "invalid ext block group");
}

}  // namespace
}  // namespace ovl::fs::ext
