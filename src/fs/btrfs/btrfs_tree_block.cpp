/*
 * Checks one tree block's item table up front, then serves keys, child addresses and item data
 * from it by plain offset arithmetic. The accessors do no bounds checks of their own, so an index
 * must stay below itemCount and the node must come from checkTreeBlockItems. Entries start after
 * the 101-byte header, and leaf data offsets count from there too, not from the block's start.
 */
#include "fs/btrfs/btrfs_tree_block.h"

#include "base/tool_error.h"
#include "core/byte_order.h"
#include "fs/btrfs/btrfs_superblock.h"

namespace ovl::fs::btrfs {

std::uint64_t Node::child(std::uint32_t i) const {
    return core::loadLe64(bytes.data() + kHeaderBytes + i * kKeyPointerBytes + 17);
}

const std::uint8_t* Node::itemData(std::uint32_t i) const {
    return bytes.data() + kHeaderBytes + core::loadLe32(bytes.data() + kHeaderBytes + i * kLeafItemBytes + 17);
}

std::uint32_t Node::itemSize(std::uint32_t i) const {
    return core::loadLe32(bytes.data() + kHeaderBytes + i * kLeafItemBytes + 21);
}

Node checkTreeBlockItems(std::vector<std::uint8_t> bytes, std::uint32_t sectorSize) {
    Node node;
    node.itemCount = core::loadLe32(bytes.data() + 96);
    node.level = bytes[100];
    node.bytes = std::move(bytes);
    if (node.level > kMaxTreeLevel) throw ToolError("Btrfs tree block level exceeds 7");
    const std::uint64_t room = node.bytes.size() - kHeaderBytes;
    const std::uint64_t n = node.itemCount;
    if (node.level > 0) {
        // An internal node must have a child, while a leaf may be empty. A 16384-byte block has
        // 16283 bytes of room, so 493 pointers of 33 bytes fit and 494 do not.
        if (n == 0 || kKeyPointerBytes * n > room) throw ToolError("Btrfs internal node item count is invalid");
        for (std::uint32_t i = 0; i < n; ++i) {
            if (i > 0 && !(node.key(i - 1) < node.key(i))) throw ToolError("Btrfs node keys are not ascending");
            if (node.child(i) % sectorSize != 0) throw ToolError("misaligned Btrfs child block pointer");
        }
        return node;
    }
    if (kLeafItemBytes * n > room) throw ToolError("Btrfs leaf item count exceeds its block");
    // Data fills the leaf from its end backwards, so each item must stop at or before the start of
    // the previous one: with 16283 bytes of room, a first item of 160 bytes at 16123 makes the
    // second end by 16123. Gaps are accepted.
    std::uint64_t previousStart = room;
    for (std::uint32_t i = 0; i < n; ++i) {
        if (i > 0 && !(node.key(i - 1) < node.key(i))) throw ToolError("Btrfs leaf keys are not ascending");
        const std::uint8_t* entry = node.bytes.data() + kHeaderBytes + i * kLeafItemBytes;
        const std::uint64_t o = core::loadLe32(entry + 17);
        const std::uint64_t z = core::loadLe32(entry + 21);
        if (o > room || z > room - o) throw ToolError("Btrfs leaf item lies outside its block");
        if (o < kLeafItemBytes * n || o + z > previousStart) throw ToolError("Btrfs leaf items overlap");
        previousStart = o;
    }
    return node;
}

}  // namespace ovl::fs::btrfs
