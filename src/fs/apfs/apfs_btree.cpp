/*
 * Checks one B-tree node and then locates its entries inside the checked bounds. The key and value
 * sizes come from the root's footer and are passed to checkBTreeNode, which validates the header
 * and records the node's areas in a view. btreeEntryAt relies on those areas to turn a table slot
 * into pointers, testing just the offsets that the slot itself holds. The view shares ownership of
 * the block, so the pointers stay valid while a view or another owner keeps it.
 */
#include "fs/apfs/apfs_btree.h"

#include <utility>

#include "base/tool_error.h"
#include "core/byte_order.h"

namespace ovl::fs::apfs {
namespace {

// In a 4,096-byte root the key size is read at 4,064 and the value size at 4,068.
constexpr std::size_t kFooterKeySize = 32;  // counted back from the node's end
constexpr std::size_t kFooterValueSize = 28;
constexpr std::size_t kSubtypeOffset = 28;
constexpr std::size_t kChildReferenceBytes = 8;
constexpr std::uint64_t kFsIdMask = (std::uint64_t{1} << 60) - 1;

// A block under 96 bytes cannot hold both header and footer and yields 0, the same answer as for
// varying sizes.
std::uint32_t footerField(const std::vector<std::uint8_t>& root, std::size_t back) {
    if (root.size() < kNodeHeaderEnd + kTreeInfoBytes) return 0;
    return core::loadLe32(root.data() + root.size() - back);
}

}  // namespace

std::uint32_t treeKeySize(const std::vector<std::uint8_t>& root) { return footerField(root, kFooterKeySize); }
std::uint32_t treeValueSize(const std::vector<std::uint8_t>& root) { return footerField(root, kFooterValueSize); }

BTreeNodeView checkBTreeNode(Block node, std::uint32_t subtype, bool root, std::uint32_t keySize,
                             std::uint32_t valueSize) {
    const std::vector<std::uint8_t>& b = *node;
    if (b.size() < kNodeHeaderEnd) throw ToolError("APFS B-tree table of contents outside its node");
    BTreeNodeView view;
    view.flags = core::loadLe16(b.data() + 32);
    view.level = core::loadLe16(b.data() + 34);
    view.count = core::loadLe32(b.data() + 36);
    if ((view.flags & (kNodeHashed | kNodeNoHeader)) != 0) {
        throw ToolError("APFS hashed B-tree nodes (sealed volumes) are not supported");
    }
    if (core::loadLe32(b.data() + kSubtypeOffset) != subtype)
        throw ToolError("APFS B-tree node has an unexpected subtype");
    // The caller says whether it expects a root, and the leaf flag must agree with level 0, so a
    // child pointer leading back to a root is refused.
    if (((view.flags & kNodeRoot) != 0) != root || ((view.flags & kNodeLeaf) != 0) != (view.level == 0)) {
        throw ToolError("APFS B-tree node flags contradict its position");
    }
    if (view.level > kMaxTreeDepth) throw ToolError("APFS B-tree exceeds the depth limit");
    const std::size_t tableLength = core::loadLe16(b.data() + 42);
    view.tableStart = kNodeHeaderEnd + core::loadLe16(b.data() + 40);
    // A root's values end before its 40-byte footer. The 0 for an undersized root makes the next
    // test fail, since the table starts at 56 or later.
    view.valueEnd = root ? (b.size() >= kTreeInfoBytes ? b.size() - kTreeInfoBytes : 0) : b.size();
    if (view.valueEnd < view.tableStart || view.valueEnd - view.tableStart < tableLength) {
        throw ToolError("APFS B-tree table of contents outside its node");
    }
    view.keyStart = view.tableStart + tableLength;
    view.fixed = (view.flags & kNodeFixed) != 0;
    if (view.fixed && keySize == 0) throw ToolError("APFS B-tree node claims fixed keys in a variable-key tree");
    // A slot takes 4 bytes with fixed sizes, 8 otherwise. The 64-bit product cannot wrap for any
    // 32-bit count, which lets btreeEntryAt read slots below the count unchecked.
    if (tableLength < std::uint64_t{view.count} * (view.fixed ? 4 : 8)) {
        throw ToolError("APFS B-tree node key count exceeds its table of contents");
    }
    view.keySize = keySize;
    view.valueSize = valueSize;
    view.node = std::move(node);
    return view;
}

Entry btreeEntryAt(const BTreeNodeView& view, std::uint32_t index) {
    const std::uint8_t* base = view.node->data();
    std::size_t keyOffset = 0;
    std::size_t keyLength = 0;
    std::size_t valueOffset = 0;
    std::size_t valueLength = 0;
    if (view.fixed) {
        const std::uint8_t* t = base + view.tableStart + std::size_t{index} * 4;
        keyOffset = core::loadLe16(t);
        valueOffset = core::loadLe16(t + 2);
        keyLength = view.keySize;
        // Above the leaves a fixed-size value is an 8-byte child reference, whatever value size
        // the tree gives for its leaves.
        valueLength = view.level > 0 ? kChildReferenceBytes : view.valueSize;
    } else {
        const std::uint8_t* t = base + view.tableStart + std::size_t{index} * 8;
        keyOffset = core::loadLe16(t);
        keyLength = core::loadLe16(t + 2);
        valueOffset = core::loadLe16(t + 4);
        valueLength = core::loadLe16(t + 6);
    }
    // Keys count forward from keyStart, values backward from valueEnd. With valueEnd 4,056, value
    // offset 16 means byte 4,040, so a length above 16 would run past the end.
    const std::size_t area = view.valueEnd - view.keyStart;
    if (keyOffset > area || keyLength > area - keyOffset || valueOffset > area || valueOffset < valueLength) {
        throw ToolError("APFS B-tree entry outside its node");
    }
    if (view.level > 0 && valueLength < kChildReferenceBytes)
        throw ToolError("APFS B-tree child reference is too short");
    return {base + view.keyStart + keyOffset, keyLength, base + view.valueEnd - valueOffset, valueLength};
}

int compareFsKey(const std::uint8_t* key, std::size_t length, std::uint64_t id, std::uint32_t type) {
    if (length < 8) throw ToolError("short APFS file-system key");
    const std::uint64_t header = core::loadLe64(key);
    const std::uint64_t keyId = header & kFsIdMask;
    const std::uint64_t keyType = header >> 60;
    // The type sits in the top four bits, so comparing raw headers would sort by type first.
    // Header 0x3000000000000002 is id 2, type 3, and sorts before id 3 of any type.
    if (keyId != id) return keyId < id ? -1 : 1;
    if (keyType != type) return keyType < type ? -1 : 1;
    return 0;
}

}  // namespace ovl::fs::apfs
