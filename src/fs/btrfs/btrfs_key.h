// The key every Btrfs tree item is sorted and found by, and the root of one tree.
#pragma once

#include <compare>
#include <cstdint>
#include <limits>

#include "core/byte_order.h"

namespace ovl::fs::btrfs {

inline constexpr std::uint64_t kAllOnes = std::numeric_limits<std::uint64_t>::max();
inline constexpr std::size_t kKeyBytes = 17;

inline constexpr std::uint8_t kInodeItem = 1;
inline constexpr std::uint8_t kDirItem = 84;
inline constexpr std::uint8_t kDirIndex = 96;
inline constexpr std::uint8_t kFileExtent = 108;
inline constexpr std::uint8_t kRootItem = 132;
inline constexpr std::uint8_t kRootRef = 156;
inline constexpr std::uint8_t kExtentItem = 168;
inline constexpr std::uint8_t kMetadataItem = 169;
inline constexpr std::uint8_t kChunkItem = 228;

inline constexpr std::uint64_t kExtentTree = 2;
inline constexpr std::uint64_t kTopFileTree = 5;
inline constexpr std::uint64_t kFirstFreeObject = 256;
inline constexpr std::uint64_t kLastFreeObject = kAllOnes - 256;

// Ordered by object id, then type, then offset, each unsigned.
struct Key {
    std::uint64_t objectId = 0;
    std::uint8_t type = 0;
    std::uint64_t offset = 0;

    friend auto operator<=>(const Key&, const Key&) = default;
};

// The 17 on-disk bytes: object id, type, offset.
inline Key readBtrfsKey(const std::uint8_t* p) { return {core::loadLe64(p), p[8], core::loadLe64(p + 9)}; }

struct TreeRoot {
    std::uint64_t blockAddress = 0;  // logical
    std::uint64_t rootDirectory = 0;
    std::uint8_t level = 0;
};

// A tree id that can name a file tree: the top one or a subvolume's.
inline bool isFileTreeId(std::uint64_t id) {
    return id == kTopFileTree || (id >= kFirstFreeObject && id <= kLastFreeObject);
}

}  // namespace ovl::fs::btrfs
