// APFS B-tree nodes: the checks of one node and the location of one of its entries. The walks
// over whole trees (object maps, file-system trees) belong to the reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace ovl::fs::apfs {

inline constexpr std::uint32_t kMaxTreeDepth = 16;
inline constexpr std::uint16_t kNodeRoot = 0x1;
inline constexpr std::uint16_t kNodeLeaf = 0x2;
inline constexpr std::uint16_t kNodeFixed = 0x4;
inline constexpr std::uint16_t kNodeHashed = 0x8;
inline constexpr std::uint16_t kNodeNoHeader = 0x10;
inline constexpr std::size_t kNodeHeaderEnd = 56;
inline constexpr std::size_t kTreeInfoBytes = 40;

using Block = std::shared_ptr<const std::vector<std::uint8_t>>;

struct BTreeNodeView {
    Block node;
    std::uint16_t flags = 0;
    std::uint16_t level = 0;
    std::uint32_t count = 0;
    std::size_t tableStart = 0;
    std::size_t keyStart = 0;
    std::size_t valueEnd = 0;
    bool fixed = false;
    std::uint32_t keySize = 0;
    std::uint32_t valueSize = 0;
};

// One record of a node; the pointers live as long as the node's bytes.
struct Entry {
    const std::uint8_t* key = nullptr;
    std::size_t keyLength = 0;
    const std::uint8_t* value = nullptr;
    std::size_t valueLength = 0;
};

// The key and value sizes that a root node's tree-information footer gives (0 when they vary).
std::uint32_t treeKeySize(const std::vector<std::uint8_t>& root);
std::uint32_t treeValueSize(const std::vector<std::uint8_t>& root);

BTreeNodeView checkBTreeNode(Block node, std::uint32_t subtype, bool root, std::uint32_t keySize,
                             std::uint32_t valueSize);

// Entry `index` of a checked node; callers keep the index below the node's entry count.
Entry btreeEntryAt(const BTreeNodeView& view, std::uint32_t index);

// Orders a file-system key against (id, type): -1, 0 or 1.
int compareFsKey(const std::uint8_t* key, std::size_t length, std::uint64_t id, std::uint32_t type);

}  // namespace ovl::fs::apfs
