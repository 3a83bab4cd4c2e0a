// One Btrfs tree block (node-size bytes): the header fields the reader uses and the checks of
// its item table, so that every key pointer and item lies inside the block in order.
#pragma once

#include <cstdint>
#include <vector>

#include "fs/btrfs/btrfs_key.h"

namespace ovl::fs::btrfs {

inline constexpr std::size_t kHeaderBytes = 101;
inline constexpr std::size_t kKeyPointerBytes = 33;
inline constexpr std::size_t kLeafItemBytes = 25;

struct Node {
    std::vector<std::uint8_t> bytes;
    std::uint8_t level = 0;
    std::uint32_t itemCount = 0;

    Key key(std::uint32_t i) const {
        return readBtrfsKey(bytes.data() + kHeaderBytes + i * (level > 0 ? kKeyPointerBytes : kLeafItemBytes));
    }
    // Internal nodes: the child block address of pointer i.
    std::uint64_t child(std::uint32_t i) const;
    // Leaves: item i's data and size (checked by checkTreeBlockItems).
    const std::uint8_t* itemData(std::uint32_t i) const;
    std::uint32_t itemSize(std::uint32_t i) const;
};

// Level and item count from the header, then the item table checks; throws the block's faults.
Node checkTreeBlockItems(std::vector<std::uint8_t> bytes, std::uint32_t sectorSize);

}  // namespace ovl::fs::btrfs
