// The object layer of the APFS reader: checksums, the block cache, B-tree node checks, object
// maps at the checkpoint's xid and walks over a damaged file-system tree.
#include <gtest/gtest.h>

#include "core/byte_order.h"
#include "fs/apfs/apfs_btree.h"
#include "fs/apfs/apfs_checksum.h"
#include "fs/apfs/apfs_reader.h"
#include "fs/apfs/apfs_test_container.h"
#include "test_support/error_text.h"

namespace ovl::fs::apfs {
namespace {

using test::ApfsTestContainer;
using test::errorOf;
using test::OpenedApfs;

TEST(ApfsObjects, Fletcher64AcceptsEveryObjectOfAContainerAndNoAlteredOne) {
    OVL_APFS_CONTAINER_OR_SKIP(c, "apfs1");
    // The addresses are worked out before the loop damages anything, so the altered checksum that
    // one pass leaves behind cannot mislead the lookup of the next block.
    for (const std::uint64_t block :
         {std::uint64_t{0}, c.descriptorFirst(), c.containerMapRoot(), c.volumeSuperblock(), c.fsRoot()}) {
        EXPECT_TRUE(verifyFletcher64(c.block(block), 4096)) << block;
        // Flipping a bit of the last byte shows that the sum reaches the end of the block. The
        // same XOR two lines on restores it, so the checksum check after that sees a single
        // change.
        c.block(block)[4095] ^= 0x80;
        EXPECT_FALSE(verifyFletcher64(c.block(block), 4096)) << block;
        c.block(block)[4095] ^= 0x80;
        c.block(block)[0] ^= 1;  // the stored checksum itself
        EXPECT_FALSE(verifyFletcher64(c.block(block), 4096)) << block;
    }
    EXPECT_FALSE(verifyFletcher64(c.block(0), 31));
}

// readCalls tells whether the cache answered: it must grow on both reads of the damaged block and
// stand still for the superblock, even when that is asked for under a wrong type or identifier.
TEST(ApfsObjects, ABadBlockIsReadAgainWhileAGoodOneStaysCachedWhateverItIsAskedAs) {
    OVL_APFS_CONTAINER_OR_SKIP(c, "apfs1");
    const std::uint64_t vsb = c.volumeSuperblock();
    const std::uint64_t extentTree = c.le64(vsb, 144);  // not read by the reader
    // This must come before OpenedApfs, which takes the container by value: a later edit of c
    // would not reach the reader. The block is not resealed, so its stored checksum no longer
    // matches.
    c.block(extentTree)[2000] ^= 1;
    OpenedApfs opened(c);
    ApfsReader& r = opened.reader;
    std::uint64_t calls = opened.image.readCalls;
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_EQ(errorOf([&] { r.readObject(extentTree, kTypeBTreeRoot, extentTree); }),
                  "APFS object checksum mismatch");
        EXPECT_GT(opened.image.readCalls, calls);
        calls = opened.image.readCalls;
    }
    // Opening already cached the superblock, so its type and identifier are judged on the cached
    // copy without a read. Identifier 0 asks for no identifier check, hence the same block passes
    // with 0 and fails with 99.
    EXPECT_EQ(errorOf([&] { r.readObject(vsb, kTypeObjectMap, 0); }), "APFS object has an unexpected type");
    EXPECT_EQ(errorOf([&] { r.readObject(vsb, kTypeVolume, 99); }),
              "APFS object identifier does not match its reference");
    EXPECT_NE(r.readObject(vsb, kTypeVolume, 0), nullptr);
    EXPECT_EQ(opened.image.readCalls, calls);
    // Blocks count from 0, so blockCount() is the first address past the end.
    EXPECT_EQ(errorOf([&] { r.readObject(r.blockCount(), kTypeVolume, 0); }), "APFS object lies outside its container");
}

TEST(ApfsObjects, ObjectFlagsRefuseEncryptedAndHeaderlessObjects) {
    OVL_APFS_CONTAINER_OR_SKIP(c, "apfs1");
    const std::uint64_t vsb = c.volumeSuperblock();
    for (const auto& [flag, message] :
         {std::pair<std::uint8_t, const char*>{0x10, "APFS encrypted object; the volume is encrypted"},
          {0x20, "APFS headerless objects (sealed volumes) are not supported"}}) {
        ApfsTestContainer edited = c;
        // Byte 27 is the top byte of the little-endian type field at 24, so 0x10 here sets
        // 0x10000000 in the type. Resealing keeps the checksum valid, which leaves the flag as the
        // cause of the refusal.
        edited.block(vsb)[27] |= flag;
        edited.reseal(vsb);
        OpenedApfs opened(edited);
        EXPECT_EQ(opened.reader.volumes()[0].openError, message);
    }
}

// A 4 KiB B-tree node: header fields as given, 4 fixed-size entries' worth of table.
std::shared_ptr<std::vector<std::uint8_t>> node(std::uint16_t flags, std::uint16_t level, std::uint32_t subtype,
                                                std::uint32_t count, std::uint16_t tableOffset,
                                                std::uint16_t tableLength) {
    // Everything not stored below stays zero, the checksum included; checkBTreeNode judges the
    // header fields and does not verify the sum.
    auto b = std::make_shared<std::vector<std::uint8_t>>(4096);
    core::storeLe32(b->data() + 28, subtype);
    core::storeLe16(b->data() + 32, flags);
    core::storeLe16(b->data() + 34, level);
    core::storeLe32(b->data() + 36, count);
    core::storeLe16(b->data() + 40, tableOffset);
    core::storeLe16(b->data() + 42, tableLength);
    return b;
}

TEST(ApfsObjects, NodeChecksRefuseEveryImpossibleHeader) {
    struct Case {
        const char* what;
        std::uint16_t flags, level;
        std::uint32_t subtype, count;
        std::uint16_t tableOffset, tableLength;
        // Whether the caller reached the node as the root of its tree; flag 0x1 in the node must
        // agree.
        bool root;
        // Passed as both key and value size. 0 stands for a tree with variable-length entries, 16
        // for the object map's 16-byte keys and values.
        std::uint32_t keySize;
        const char* message;
    };
    // The sizes sit just past their limits. A root has 4096 - 56 - 40 = 4000 bytes between header
    // and footer, so a table at 4000 of length 16 overruns; a node below the root has 4040, and
    // 4096 - 55 is 4041. A 32-byte table holds four variable entries of 8 bytes or eight fixed
    // ones of 4, so 5 and 9 are one too many.
    const Case cases[] = {
        {"hashed", 0x0B, 0, 14, 1, 0, 32, true, 0, "APFS hashed B-tree nodes (sealed volumes) are not supported"},
        {"without header", 0x12, 0, 14, 1, 0, 32, false, 0,
         "APFS hashed B-tree nodes (sealed volumes) are not supported"},
        {"other subtype", 0x03, 0, 9, 1, 0, 32, true, 0, "APFS B-tree node has an unexpected subtype"},
        {"root flag off at the root", 0x02, 0, 14, 1, 0, 32, true, 0, "APFS B-tree node flags contradict its position"},
        {"root flag below it", 0x03, 0, 14, 1, 0, 32, false, 0, "APFS B-tree node flags contradict its position"},
        {"leaf above level 0", 0x03, 1, 14, 1, 0, 32, true, 0, "APFS B-tree node flags contradict its position"},
        {"index at level 0", 0x01, 0, 14, 1, 0, 32, true, 0, "APFS B-tree node flags contradict its position"},
        {"too deep", 0x01, 17, 14, 1, 0, 32, true, 0, "APFS B-tree exceeds the depth limit"},
        {"table past a root's footer", 0x03, 0, 14, 1, 4000, 16, true, 0,
         "APFS B-tree table of contents outside its node"},
        {"table longer than the node", 0x02, 0, 14, 1, 0, 4096 - 55, false, 0,
         "APFS B-tree table of contents outside its node"},
        {"fixed keys without a size", 0x07, 0, 14, 1, 0, 32, true, 0,
         "APFS B-tree node claims fixed keys in a variable-key tree"},
        {"more entries than table", 0x03, 0, 14, 5, 0, 32, true, 0,
         "APFS B-tree node key count exceeds its table of contents"},
        {"more fixed entries than table", 0x07, 0, 11, 9, 0, 32, true, 16,
         "APFS B-tree node key count exceeds its table of contents"},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(errorOf([&] {
                      // The expected subtype follows the row only for 11 and is 14 otherwise, so
                      // the row that stores 9 is a mismatch.
                      checkBTreeNode(node(k.flags, k.level, k.subtype, k.count, k.tableOffset, k.tableLength),
                                     k.subtype == 11 ? 11 : 14, k.root, k.keySize, k.keySize);
                  }),
                  k.message)
            << k.what;
    }
    // The accepted limit: eight fixed entries fill the 32-byte table exactly. The table starts at
    // 56 + 8 = 64, the keys follow it at 64 + 32 = 96, and the values end where the root's 40-byte
    // footer begins.
    const BTreeNodeView view = checkBTreeNode(node(0x07, 0, 11, 8, 8, 32), 11, true, 16, 16);
    EXPECT_EQ(view.tableStart, 64u);
    EXPECT_EQ(view.keyStart, 96u);
    EXPECT_EQ(view.valueEnd, 4096u - 40);
    EXPECT_TRUE(view.fixed);
}

TEST(ApfsObjects, EntriesOutsideTheirNodeAreRefused) {
    auto variable = node(0x01, 1, 14, 2, 0, 16);
    // entry 0: key at 0, 8 bytes; value 8 bytes ending at the value end. entry 1: a 4-byte child reference.
    core::storeLe16(variable->data() + 56, 0);
    core::storeLe16(variable->data() + 58, 8);
    core::storeLe16(variable->data() + 60, 8);
    core::storeLe16(variable->data() + 62, 8);
    core::storeLe16(variable->data() + 64, 8);
    core::storeLe16(variable->data() + 66, 8);
    core::storeLe16(variable->data() + 68, 16);
    // An index node's value is an 8-byte child reference, so 4 bytes lie inside the node and are
    // still refused.
    core::storeLe16(variable->data() + 70, 4);
    // The view points into this same buffer, so the edits further down are seen through it without
    // another header check.
    const BTreeNodeView view = checkBTreeNode(variable, 14, true, 0, 0);
    const Entry first = btreeEntryAt(view, 0);
    EXPECT_EQ(first.key, variable->data() + 72);
    EXPECT_EQ(first.value, variable->data() + 4096 - 40 - 8);
    EXPECT_EQ(errorOf([&] { btreeEntryAt(view, 1); }), "APFS B-tree child reference is too short");
    // Key offsets count forward from 72, value offsets backward from 4056, and both share these
    // 3984 bytes.
    const std::uint16_t area = 4096 - 40 - 72;
    // In turn: a key starting at 3985, past the area; a key from 3980 to 3988, running out of it;
    // a value starting at 4056 - 3985 = 71, inside the table; and a value of 8 bytes placed 4
    // before the end, running into the footer.
    for (const auto& [keyOffset, keyLength, valueOffset, valueLength] :
         {std::tuple<int, int, int, int>{area + 1, 0, 8, 8}, {area - 4, 8, 8, 8}, {0, 8, area + 1, 8}, {0, 8, 4, 8}}) {
        core::storeLe16(variable->data() + 56, static_cast<std::uint16_t>(keyOffset));
        core::storeLe16(variable->data() + 58, static_cast<std::uint16_t>(keyLength));
        core::storeLe16(variable->data() + 60, static_cast<std::uint16_t>(valueOffset));
        core::storeLe16(variable->data() + 62, static_cast<std::uint16_t>(valueLength));
        EXPECT_EQ(errorOf([&] { btreeEntryAt(view, 0); }), "APFS B-tree entry outside its node") << keyOffset;
    }
}

TEST(ApfsObjects, FileSystemKeysOrderByIdThenType) {
    std::uint8_t key[8];
    // The type takes the top 4 bits and the id the lower 60. Compared as plain integers, type 3 of
    // id 500 would sort after type 0 of id 501; the id has to decide first, which the -1 for (501,
    // 0) checks.
    core::storeLe64(key, (std::uint64_t{3} << 60) | 500);
    EXPECT_EQ(compareFsKey(key, 8, 500, 3), 0);
    EXPECT_EQ(compareFsKey(key, 8, 500, 9), -1);
    EXPECT_EQ(compareFsKey(key, 8, 501, 0), -1);
    EXPECT_EQ(compareFsKey(key, 8, 499, 15), 1);
    EXPECT_EQ(compareFsKey(key, 8, 500, 2), 1);
    EXPECT_EQ(errorOf([&] { compareFsKey(key, 7, 500, 3); }), "short APFS file-system key");
}

TEST(ApfsObjects, ObjectMapsResolveTheNewestMappingAtTheCheckpoint) {
    OVL_APFS_CONTAINER_OR_SKIP(c, "apfs1");
    const std::uint64_t root = c.containerMapRoot();
    const std::uint64_t vsb = c.volumeSuperblock();
    const std::uint64_t volumeId = c.le64(0, 184);
    // writeMapLeaf does not sort, so the rows must already ascend by id, then xid. The volume's
    // own mapping has to stay, or the volume could not be found on opening.
    c.writeMapLeaf(root, {{500, 0, 0, 4096, 100},
                          {500, 1, 0, 4096, 101},
                          {500, 2, 0, 4096, 102},
                          {600, 1, 0x1, 4096, 103},
                          {601, 1, 0x4, 4096, 104},
                          {602, 1, 0x8, 4096, 105},
                          {603, 1, 0, 0, 106},
                          {604, 1, 0, 6000, 107},
                          {700, 2, 0, 4096, 108},
                          {volumeId, 1, 0, 4096, vsb}});
    OpenedApfs opened(c);
    ApfsReader& r = opened.reader;
    // The expectations below rest on xid 1: of the mappings of 500 at xids 0, 1 and 2, the one at
    // 1 is the newest not later than the checkpoint.
    ASSERT_EQ(r.checkpointXid(), 1u);
    EXPECT_EQ(r.lookupObjectMap(root, 500).address, 101u);
    EXPECT_EQ(r.lookupObjectMap(root, volumeId).address, vsb);
    // 499 sorts before the first key, while 501 falls between 500 and 600, where the nearest lower
    // key belongs to another id and must not be taken for a match.
    const std::pair<std::uint64_t, const char*> failures[] = {
        {499, "APFS object map has no mapping for an object"},
        {501, "APFS object map has no mapping for an object"},
        {600, "APFS object map entry is deleted"},
        {601, "APFS encrypted object; the volume is encrypted"},
        {602, "APFS headerless objects (sealed volumes) are not supported"},
        {603, "APFS object map entry has an invalid size"},
        {604, "APFS object map entry has an invalid size"},
        {700, "APFS object map has no mapping for an object"},  // only a newer transaction has it
    };
    for (const auto& failure : failures) {
        const auto id = failure.first;
        EXPECT_EQ(errorOf([&] { r.lookupObjectMap(root, id); }), failure.second) << id;
    }
}

// Rewrites root node `root` as an index node (level 1) of one entry: an 8-byte key (zeros, or
// `key`) whose child reference is `child`; fixed-size entries for object maps.
void makeOneChildIndex(ApfsTestContainer& e, std::uint64_t root, bool fixed, std::uint64_t key, std::uint64_t child) {
    std::uint8_t* b = e.block(root);
    core::storeLe16(b + 32, fixed ? 0x5 : 0x1);
    core::storeLe16(b + 34, 1);
    core::storeLe32(b + 36, 1);
    // The table's own offset and length are kept from the node as it was, so the new entry is
    // placed by them.
    const std::size_t table = 56 + core::loadLe16(b + 40);
    std::fill_n(b + table, 8, 0);
    // A fixed entry is key offset and value offset; a variable one is key offset, key length,
    // value offset and value length, 2 bytes each. The value offset 8 therefore goes at 2 or at 4,
    // and the lengths are written for the variable form alone.
    core::storeLe16(b + table + (fixed ? 2 : 4), 8);
    if (!fixed) core::storeLe16(b + table + 2, 8);
    if (!fixed) core::storeLe16(b + table + 6, 8);
    // Sixteen bytes are cleared because an object-map key is id and xid; only the first eight then
    // receive `key`.
    std::fill_n(b + table + core::loadLe16(b + 42), 16, 0);
    core::storeLe64(b + table + core::loadLe16(b + 42), key);
    core::storeLe64(b + 4096 - 40 - 8, child);
    e.reseal(root);
}

TEST(ApfsObjects, LoopsInObjectMapsAndFileSystemTreesAreRefused) {
    OVL_APFS_CONTAINER_OR_SKIP(c, "apfs1");
    {
        // The container map's root made an index node whose only child is the root itself.
        ApfsTestContainer e = c;
        // Key (0, 0) sorts no later than any wanted key, so each lookup descends into the child,
        // here a plain block address.
        makeOneChildIndex(e, e.containerMapRoot(), true, 0, e.containerMapRoot());
        OpenedApfs opened(e);
        EXPECT_EQ(opened.reader.volumes()[0].openError, "cyclic APFS object map");
    }
    {
        // The volume's file-system root made an index node whose only child maps back to it.
        ApfsTestContainer e = c;
        // Children of this tree are named by object identifier, not address: the field at 136 is
        // the tree root's identifier, which the volume's map resolves to this same block.
        makeOneChildIndex(e, e.fsRoot(), false, (std::uint64_t{3} << 60) | 2, e.le64(e.volumeSuperblock(), 136));
        OpenedApfs opened(e);
        // Unlike the loop in the container map, this one does not stop the volume from opening. It
        // surfaces in the listing, as an entry carrying the reason.
        const std::vector<fs::ImageFile> top = opened.reader.list(opened.reader.resolve(""));
        EXPECT_EQ(top[0].path, "Data");
        EXPECT_EQ(top[0].unsupportedReason, "cyclic APFS file-system tree");
    }
}

TEST(ApfsObjects, SafeNamesKeepUtf8AndEscapeWhatCannotBeAFileName) {
    // The percent sign is itself escaped, so an escape cannot be confused with a literal name. One
    // invalid byte changes how the rest is treated: the é kept in a valid name becomes %C3%A9 once
    // \xFF follows it. The literal after \xFF is split because the hex escape would otherwise
    // swallow "cd".
    const std::pair<std::string, std::string> cases[] = {
        {"file.txt ", "file.txt%20"},
        {"a:b", "a%3Ab"},
        {"ab\xFF"
         "cd",
         "ab%FFcd"},
        {"con", "%63on"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"50%\x7F", "50%25%7F"},
        {"caf\xC3\xA9\xFF", "caf%C3%A9%FF"},
        {"dot.", "dot%2E"},
    };
    for (const auto& [raw, safe] : cases) {
        EXPECT_EQ(safeApfsName(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()), safe) << raw;
    }
    EXPECT_EQ(errorOf([] { safeApfsName(nullptr, 0); }), "unrepresentable APFS name");
}

}  // namespace
}  // namespace ovl::fs::apfs
