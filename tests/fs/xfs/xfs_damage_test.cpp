// The XFS reader over real volumes with edited bytes (checksums resealed where the edit is not
// about the checksum): every refusal names what is wrong, damage to one group or inode stays
// there, and damaged data becomes gaps instead of wrong bytes.
#include <gtest/gtest.h>

#include <functional>

#include "core/byte_order.h"
#include "core/crc32c.h"
#include "fs/xfs/xfs_checksum.h"
#include "fs/xfs/xfs_fixtures.h"
#include "fs/xfs/xfs_reader.h"
#include "test_support/error_text.h"
#include "test_support/memory_image_source.h"

namespace ovl::fs::xfs {
namespace {

using test::errorOf;
using test::MemoryImageSource;
using Bytes = std::vector<std::uint8_t>;

// Runs the reader against fixture volumes with a few bytes changed and compares the exact error
// text. Where a test needs to know which bytes to hit, a reader over an unedited copy supplies the
// superblock, inode numbers and extents. The edit then goes into a separate copy, gets a new
// checksum if a later check is the target, and is opened by a fresh reader. Some damage must stop
// the open itself, while other damage must show up only on the entry or group it touches.
XfsReader open(MemoryImageSource& image) { return XfsReader(image, {1, 0, image.size(), "XFS"}); }

// Stores the CRC-32C of [start, start + length) with its field at start + field taken as zero.
void reseal(Bytes& bytes, std::uint64_t start, std::size_t length, std::size_t field) {
    // The field lies inside the summed range, so it must be zero before the CRC is computed. The
    // CRC is stored little-endian, unlike the big-endian fields that the tests edit.
    core::storeLe32(bytes.data() + start + field, 0);
    core::storeLe32(bytes.data() + start + field, core::crc32c(bytes.data() + start, length));
}

std::uint64_t inodePosition(const XfsSuperblock& sb, std::uint64_t number) {
    // An inode number packs the group, the block within the group and the slot within the block,
    // from high bits to low. With logs of 3 and 14, bits is 17, and the number 2^17 + 131 means
    // group 1, block 16, slot 3.
    const std::uint32_t bits = sb.inodesPerBlockLog + sb.groupBlockLog;
    const auto group = static_cast<std::uint32_t>(number >> bits);
    const std::uint64_t relative = number & ((std::uint64_t{1} << bits) - 1);
    return sb.byteOffset(group, relative >> sb.inodesPerBlockLog) + (relative % sb.inodesPerBlock) * sb.inodeSize;
}

void editInode(Bytes& bytes, const XfsSuperblock& sb, std::uint64_t number,
               const std::function<void(std::uint8_t*)>& edit) {
    // The position comes from the superblock of the undamaged volume, so sb must describe the same
    // image as bytes.
    const std::uint64_t at = inodePosition(sb, number);
    edit(bytes.data() + at);
    // Version 4 inodes carry no CRC. On version 5 the new checksum lets the edit reach the check
    // it is aimed at instead of stopping at a checksum mismatch.
    if (sb.version5) reseal(bytes, at, sb.inodeSize, kInodeCrcOffset);
}

TEST(XfsDamage, OpeningRefusesWhatTheReaderCannotTrust) {
    OVL_XFS_FIXTURE_OR_SKIP(v5, "v5");
    OVL_XFS_FIXTURE_OR_SKIP(v4, "v4");
    // Each case breaks one superblock field and expects the first refusal it leads to. The 0xC0
    // case sets two feature bits and expects only EXCHRANGE to be named. The version-1 directory
    // case uses the version 4 volume, where clearing 0x20 in byte 100 drops a bit of the version
    // word.
    const struct {
        const char* name;
        bool version5;
        std::function<void(std::uint8_t*)> edit;
        const char* error;
    } cases[] = {
        {"magic", true, [](std::uint8_t* b) { b[0] = 'Y'; }, "this volume is not XFS"},
        {"version", true, [](std::uint8_t* b) { b[101] = static_cast<std::uint8_t>((b[101] & 0xF0) | 6); },
         "unsupported XFS superblock version 6"},
        {"block log", true, [](std::uint8_t* b) { b[120] = 13; }, "invalid XFS block, sector or inode geometry"},
        {"inode size", true, [](std::uint8_t* b) { core::storeBe16(b + 104, 256); },
         "invalid XFS block, sector or inode geometry"},
        {"group count", true, [](std::uint8_t* b) { core::storeBe32(b + 88, 0); },
         "invalid XFS allocation group geometry"},
        {"data blocks", true, [](std::uint8_t* b) { core::storeBe32(b + 12, core::loadBe32(b + 12) + 1); },
         "invalid XFS allocation group geometry"},
        {"mkfs running", true, [](std::uint8_t* b) { b[126] = 1; }, "XFS mkfs did not finish (sb_inprogress is set)"},
        {"directory blocks", true, [](std::uint8_t* b) { b[192] = 5; }, "XFS directory block size exceeds 64 KiB"},
        {"log length", true, [](std::uint8_t* b) { core::storeBe32(b + 96, 0x7FFFFFFF); },
         "XFS internal log is outside its allocation group"},
        {"needs repair", true, [](std::uint8_t* b) { core::storeBe32(b + 216, core::loadBe32(b + 216) | 0x10); },
         "XFS needs repair; this reader does not replay the log"},
        {"exchange and parent", true, [](std::uint8_t* b) { core::storeBe32(b + 216, core::loadBe32(b + 216) | 0xC0); },
         "XFS uses an unsupported incompatible feature: EXCHRANGE"},
        {"unknown feature", true, [](std::uint8_t* b) { core::storeBe32(b + 216, core::loadBe32(b + 216) | 0x200); },
         "XFS uses an unsupported incompatible feature: an unknown feature bit"},
        {"root inode", true, [](std::uint8_t* b) { core::storeBe64(b + 56, core::loadBe64(b + 56) + 3); },
         "XFS root inode is not a readable directory"},
        {"version-1 directories", false, [](std::uint8_t* b) { b[100] = static_cast<std::uint8_t>(b[100] & ~0x20); },
         "XFS version-1 directories are not supported"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Copies the fixture, so an edit does not carry over into the next case.
        Bytes bytes = c.version5 ? v5 : v4;
        c.edit(bytes.data());
        // The sum covers the first 512 bytes, the superblock sector. Without it the version 5
        // cases would not get past the superblock checksum to the errors listed for them.
        if (c.version5) reseal(bytes, 0, 512, kSuperblockCrcOffset);
        MemoryImageSource image(std::move(bytes));
        EXPECT_EQ(errorOf([&] { open(image); }), c.error);
    }
    Bytes unsealed = v5;
    // Left unsealed on purpose: the flipped byte lies inside the 512 summed bytes, so the checksum
    // itself has to catch it.
    unsealed[300] ^= 1;
    MemoryImageSource image(std::move(unsealed));
    EXPECT_EQ(errorOf([&] { open(image); }), "XFS superblock checksum mismatch");
}

TEST(XfsDamage, ABadGroupHeaderFailsOnlyThatGroup) {
    OVL_XFS_FIXTURE_OR_SKIP(bytes, "v5");
    // The reader gets its own copy because bytes is edited and moved away further down; sb is also
    // held by value for that reason.
    MemoryImageSource clean{Bytes(bytes)};
    XfsReader cleanReader = open(clean);
    const XfsSuperblock sb = cleanReader.superblock();
    const std::uint64_t many = cleanReader.resolve("many").identity;
    // The bits above the block and slot parts of an inode number are its group, so this finds the
    // group that holds the folder's inode.
    const auto group = static_cast<std::uint32_t>(many >> (sb.inodesPerBlockLog + sb.groupBlockLog));
    // If the folder shared group 0 with the root, the damage would reach the root too and the test
    // could not show that other groups stay readable.
    ASSERT_NE(group, 0u) << "the fixture's folder is in the root's group";
    bytes[sb.byteOffset(group, 0) + sb.sectorSize + 100] ^= 1;  // inside the AGF, outside its fields
    MemoryImageSource image(std::move(bytes));
    XfsReader reader = open(image);
    // Resolving the path does not throw: the damage is reported as a reason on the entry. The
    // calls that need the group's free space throw the same text.
    EXPECT_EQ(reader.resolve("many").unsupportedReason, "XFS AGF checksum or UUID mismatch");
    EXPECT_EQ(errorOf([&] { reader.freeExtents(group); }), "XFS AGF checksum or UUID mismatch");
    EXPECT_EQ(errorOf([&] { reader.allocatedRanges(); }), "XFS AGF checksum or UUID mismatch");
    // A file outside the damaged group must still map completely through the same reader.
    EXPECT_EQ(reader.layout(reader.resolve("readme.txt")).state, "intact");
}

TEST(XfsDamage, DirectoryBlocksAndInodesAreChecked) {
    OVL_XFS_FIXTURE_OR_SKIP(bytes, "v5");
    MemoryImageSource clean{Bytes(bytes)};
    XfsReader cleanReader = open(clean);
    const XfsSuperblock sb = cleanReader.superblock();
    const Inode many = cleanReader.readInode(cleanReader.resolve("many").identity);
    const Extent first = cleanReader.extents(many).front();
    // Turns the folder's first extent into a byte position, so that the cases below can hit its
    // first directory block directly.
    const std::uint64_t block = sb.byteOffset(sb.groupOf(first.fsBlock), sb.groupBlockOf(first.fsBlock));
    const std::uint64_t readme = cleanReader.resolve("readme.txt").identity;
    const std::uint64_t small = cleanReader.resolve("small").identity;

    // The two block edits are not resealed: the magic error shows that the magic is tested before
    // the checksum, and the entry edit must fail on the checksum. The short-form edits go through
    // editInode(), so the inode passes its checksum and the directory parser has to notice the
    // wrong size or the count that is one too high.
    const struct {
        const char* name;
        std::function<void(Bytes&)> edit;
        const char* folder;
        const char* error;
    } cases[] = {
        {"directory magic", [&](Bytes& b) { b[block + 3] = 'X'; }, "many", "XFS directory block magic mismatch"},
        {"directory entry", [&](Bytes& b) { b[block + 80] ^= 1; }, "many",
         "XFS directory block checksum, UUID, address or owner mismatch"},
        {"short-form size", [&](Bytes& b) { editInode(b, sb, small, [](std::uint8_t* i) { i[63] += 1; }); }, "small",
         "XFS short-form directory size disagrees with its entries"},
        {"short-form count", [&](Bytes& b) { editInode(b, sb, small, [](std::uint8_t* i) { i[176] += 1; }); }, "small",
         "XFS short-form directory entry is truncated"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes edited = bytes;
        c.edit(edited);
        MemoryImageSource image(std::move(edited));
        XfsReader reader = open(image);
        EXPECT_EQ(errorOf([&] { reader.list(reader.resolve(c.folder)); }), c.error);
    }

    // One bad inode is a reason on its entry; the rest of the folder lists.
    const struct {
        const char* name;
        std::function<void(std::uint8_t*)> edit;
        bool reseal;
        const char* reason;
    } inodes[] = {
        {"checksum", [](std::uint8_t* i) { i[60] ^= 1; }, false, "XFS inode checksum mismatch"},
        {"magic", [](std::uint8_t* i) { i[0] = 'X'; }, true, "XFS inode magic mismatch"},
        {"number", [](std::uint8_t* i) { i[159] ^= 1; }, true, "XFS inode number or UUID does not match its location"},
        {"realtime", [](std::uint8_t* i) { i[91] |= 1; }, true, "XFS realtime files live on a separate device"},
        {"format", [](std::uint8_t* i) { i[5] = 4; }, true, "XFS inode format 4 is not supported"},
        {"wrong type", [](std::uint8_t* i) { i[2] = 0x40; }, true, "XFS directory entry type disagrees with its inode"},
    };
    for (const auto& c : inodes) {
        SCOPED_TRACE(c.name);
        Bytes edited = bytes;
        // The position comes from the clean volume's superblock and inode number, which these
        // edits leave valid.
        const std::uint64_t at = inodePosition(sb, readme);
        c.edit(edited.data() + at);
        if (c.reseal) reseal(edited, at, sb.inodeSize, kInodeCrcOffset);
        MemoryImageSource image(std::move(edited));
        XfsReader reader = open(image);
        const fs::ImageFile entry = reader.resolve("readme.txt");
        EXPECT_EQ(entry.unsupportedReason, c.reason);
        // The entry keeps its inode number even when the inode is unreadable, so it can still be
        // identified.
        EXPECT_EQ(entry.identity, readme);
        EXPECT_EQ(errorOf([&] { reader.layout(entry); }), c.reason);
        // The root must list as many entries as on the clean volume, so the bad inode is neither
        // dropped nor allowed to end the listing.
        EXPECT_EQ(reader.list(reader.resolve("")).size(), cleanReader.list(cleanReader.resolve("")).size());
    }
}

TEST(XfsDamage, ExtentTreeLoopsAreRefused) {
    OVL_XFS_FIXTURE_OR_SKIP(v5, "v5");
    // The mounted image is a separate file in the fixture's folder; when a skip file stands there,
    // its first line becomes the skip message.
    if (std::filesystem::exists(v5Folder / "mounted.skip")) {
        GTEST_SKIP() << test::readLines(v5Folder / "mounted.skip").at(0);
    }
    Bytes bytes = test::readFileBytes(v5Folder / "mounted.img");
    MemoryImageSource clean{Bytes(bytes)};
    XfsReader cleanReader = open(clean);
    const XfsSuperblock sb = cleanReader.superblock();
    const Inode file = cleanReader.readInode(cleanReader.resolve("every other block.bin").identity);
    // The edit below rewrites child pointers, which exist only when the inode holds the root of an
    // extent tree rather than a plain extent list.
    ASSERT_EQ(file.format, kFormatBtree);
    const std::uint8_t* fork = file.raw.data() + file.literalOffset;
    // Bytes 2 and 3 of the fork hold the number of root records; a second one is needed because
    // its pointer gets overwritten.
    ASSERT_GE(core::loadBe16(fork + 2), 2u) << "the fixture's extent tree root has one child";
    // Pointers start after the 4-byte header and room for as many 8-byte keys as the fork could
    // hold, not just those in use. The division must come first: a fork of 336 bytes has 332 / 16
    // = 20 slots, so the pointers start 4 + 160 = 164 bytes into it.
    const std::size_t pointers = file.literalOffset + 4 + (file.dataForkSize - 4) / 16 * 8;
    // The root's second child points at the first: the first leaf is visited twice.
    editInode(bytes, sb, file.number,
              [&](std::uint8_t* i) { std::copy(i + pointers, i + pointers + 8, i + pointers + 8); });
    MemoryImageSource image(std::move(bytes));
    XfsReader reader = open(image);
    // The inode is valid and resealed, so the refusal must come from noticing the repeated block
    // while walking the tree.
    EXPECT_EQ(errorOf([&] { reader.layout(reader.resolve("every other block.bin")); }),
              "XFS extent tree is cyclic or exceeds the visited-block limit");
}

}  // namespace
}  // namespace ovl::fs::xfs
