// The APFS space manager: allocated ranges against the bitmap that apfsck accepted (read on its
// own by the fixture script), free blocks for file mapping, and the damage the load refuses.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/byte_order.h"
#include "fs/apfs/apfs_reader.h"
#include "fs/apfs/apfs_test_container.h"
#include "test_support/error_text.h"

namespace ovl::fs::apfs {
namespace {

using test::ApfsTestContainer;
using test::errorOf;
using test::OpenedApfs;

// The checkpoint map entry (byte position in the checkpoint map block) that names the space manager.
std::size_t spaceManagerEntry(ApfsTestContainer& c) {
    // The count of entries is at 36 and the 40-byte entries start at 40, so entry 1 is at 80.
    const std::uint64_t map = c.descriptorFirst();
    for (std::uint32_t i = 0; i < c.le32(map, 36); ++i) {
        // Only the low 16 bits of the type field are loaded, since its upper half holds flags.
        if (core::loadLe16(c.block(map) + 40 + 40 * i) == kTypeSpaceManager) return 40 + 40 * i;
    }
    // ADD_FAILURE records the failure without leaving the function, so a position still has to be
    // returned.
    ADD_FAILURE() << "no space manager in the checkpoint map";
    return 0;
}

// Bytes 32 to 39 of a checkpoint map entry hold the block address of the object.
std::uint64_t spaceManager(ApfsTestContainer& c) { return c.le64(c.descriptorFirst(), spaceManagerEntry(c) + 32); }
// The space manager stores at 80 the offset of its address table, whose first entry is the address
// of the chunk info block.
std::uint64_t chunkInfo(ApfsTestContainer& c) {
    const std::uint64_t sm = spaceManager(c);
    return c.le64(sm, c.le32(sm, 80));
}

TEST(ApfsSpaceManager, AllocatedRangesAreTheBitmapPlusBlock0AndTheCheckpointAreas) {
    for (const char* name : {"apfs1", "apfs2"}) {
        OVL_APFS_CONTAINER_OR_SKIP(c, name);
        std::vector<sources::BadRegion> expected;
        std::ifstream in(c.folder / (std::string(name) + ".ranges"));
        // Each pair is a first block and a block count, turned into bytes: 2 and 3 become offset
        // 8192, length 12288.
        for (std::uint64_t first = 0, count = 0; in >> first >> count;)
            expected.push_back({first * 4096, count * 4096});
        // A ranges file that cannot be opened yields no pairs, and this stops the test there.
        ASSERT_FALSE(expected.empty());
        OpenedApfs opened(c);
        // The second call must give the same list again, not an empty or doubled one.
        for (int call = 0; call < 2; ++call) EXPECT_EQ(opened.reader.allocatedRanges(), expected) << name;
        EXPECT_TRUE(opened.reader.hasAllocationMap());
        // Free blocks: those in no range.
        std::set<std::uint64_t> failed;
        fs::FileLayout layout;
        for (const sources::BadRegion& range : expected) {
            // For a range of blocks 2 to 4, block 4 must be in use and block 5 free, which also
            // requires that touching ranges have been merged.
            EXPECT_FALSE(opened.reader.isBlockFree(range.offset / 4096 + range.length / 4096 - 1, failed, layout));
            EXPECT_TRUE(opened.reader.isBlockFree(range.offset / 4096 + range.length / 4096, failed, layout));
        }
        EXPECT_EQ(layout.detail, "");
    }
}

TEST(ApfsSpaceManager, DamageFailsTheMapButNotTheContainer) {
    OVL_APFS_CONTAINER_OR_SKIP(c, "apfs1");
    const std::uint64_t sm = spaceManager(c);
    const std::uint64_t ci = chunkInfo(c);
    const std::size_t entry = spaceManagerEntry(c);
    struct Case {
        const char* what;
        std::function<void(ApfsTestContainer&)> edit;
        const char* message;
        char kind;  // 'l': the load fails, 'c': the chunk is unreadable, 'b': only the bitmap is wrong
    };
    // The set helpers reseal the block, so each edited field is judged on its own merits; the
    // checksum row writes the byte directly to avoid that. In the address table row, an 8-byte
    // address at 4090 would end at 4098, past the 4096-byte block.
    const Case cases[] = {
        {"chunk info index", [&](ApfsTestContainer& e) { e.set32(ci, 32, 1); }, "APFS chunk info block is inconsistent",
         'c'},
        {"free count", [&](ApfsTestContainer& e) { e.set32(ci, 60, e.le32(ci, 60) + 1); },
         "APFS chunk bitmap disagrees with its free count", 'b'},
        {"chunk first block", [&](ApfsTestContainer& e) { e.set64(ci, 48, 8); },
         "APFS chunk info disagrees with the container", 'c'},
        {"mapped twice",
         [&](ApfsTestContainer& e) {
             const std::uint64_t map = e.descriptorFirst();
             const std::uint32_t count = e.le32(map, 36);
             // The copy goes into the slot after the last entry, and the count is raised
             // afterwards; the set32 that raises it also reseals the block over the copied bytes.
             std::copy_n(e.block(map) + entry, 40, e.block(map) + 40 + 40 * count);
             e.set32(map, 36, count + 1);
         },
         "APFS checkpoint maps the space manager twice", 'l'},
        {"not mapped", [&](ApfsTestContainer& e) { e.set64(0, 152, 99999); },
         "APFS checkpoint does not map the space manager", 'l'},
        {"checksum", [&](ApfsTestContainer& e) { e.block(sm)[500] ^= 1; }, "APFS space manager checksum mismatch", 'l'},
        {"geometry", [&](ApfsTestContainer& e) { e.set32(sm, 36, 4096); }, "APFS space manager geometry is invalid",
         'l'},
        {"chunk count", [&](ApfsTestContainer& e) { e.set64(sm, 56, 2); },
         "APFS space manager chunk counts disagree with the container", 'l'},
        {"tier 2", [&](ApfsTestContainer& e) { e.set64(sm, 96, 1); }, "APFS Fusion tier-2 allocation is not supported",
         'l'},
        {"address table", [&](ApfsTestContainer& e) { e.set32(sm, 80, 4090); },
         "APFS space manager address table is outside its object", 'l'},
        {"chunk info address", [&](ApfsTestContainer& e) { e.set64(sm, e.le32(sm, 80), 1u << 20); },
         "APFS space manager address outside the container", 'l'},
    };
    for (const Case& k : cases) {
        // Every row starts from the undamaged container, so edits do not add up.
        ApfsTestContainer edited = c;
        k.edit(edited);
        // The checkpoint superblock repeats block 0's space manager id: keep them alike.
        edited.set64(edited.descriptorFirst() + 1, 152, edited.le64(0, 152));
        OpenedApfs opened(edited);
        // If the reader had fallen back to block 0, the row would not be testing the checkpoint it
        // edited.
        ASSERT_FALSE(opened.reader.usedBlockZero()) << k.what;
        // Asking twice shows that a failure is repeated with the same message rather than turning
        // into an empty result.
        for (int call = 0; call < 2; ++call) {
            EXPECT_EQ(errorOf([&] { opened.reader.allocatedRanges(); }), k.message) << k.what;
        }
        std::set<std::uint64_t> failed;
        fs::FileLayout layout;
        // A map counts as present once the space manager loads, even if allocatedRanges then
        // throws over a chunk.
        EXPECT_EQ(opened.reader.hasAllocationMap(), k.kind != 'l') << k.what;
        // Block 30000 is free: only a readable map says so.
        EXPECT_EQ(opened.reader.isBlockFree(30000, failed, layout), k.kind == 'b') << k.what;
        // In the free count row the bitmap itself can be read, so single blocks are still
        // answered; the disagreement comes up in allocatedRanges. For the other kinds, a block
        // that cannot be checked is reported as not free.
        EXPECT_EQ(opened.reader.isBlockFree(30001, failed, layout), k.kind == 'b') << k.what;
        if (k.kind == 'c') {
            // Both blocks asked about lie in chunk 0. The exact text and the single member of
            // `failed` show that the second question added no second note.
            EXPECT_EQ(layout.detail, std::string("APFS allocation map is unreadable for part of this file, so those "
                                                 "blocks were not checked: ") +
                                         k.message)
                << k.what;
            EXPECT_EQ(failed, std::set<std::uint64_t>{0}) << k.what;
        } else {
            EXPECT_EQ(layout.detail, "") << k.what;
        }
    }
}

}  // namespace
}  // namespace ovl::fs::apfs
