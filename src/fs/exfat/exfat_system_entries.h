// The root directory entries that locate an exFAT volume's allocation bitmap and up-case table.
#pragma once

#include <cstdint>
#include <span>

namespace ovl::fs::exfat {

struct ExfatSystemEntries {
    std::uint32_t bitmapCluster = 0;
    std::uint64_t bitmapLength = 0;
    std::uint32_t upcaseChecksum = 0;
    std::uint32_t upcaseCluster = 0;
    std::uint64_t upcaseLength = 0;
};

// Walks the root directory's bytes for the bitmap and up-case entries of a volume of
// `clusterCount` clusters. Throws "invalid or duplicate exFAT allocation bitmap", "duplicate
// exFAT up-case table", "truncated exFAT entry set", "unsupported critical exFAT root entry" or
// "missing or invalid exFAT system metadata".
ExfatSystemEntries findExfatSystemEntries(std::span<const std::uint8_t> root, std::uint32_t clusterCount);

}  // namespace ovl::fs::exfat
