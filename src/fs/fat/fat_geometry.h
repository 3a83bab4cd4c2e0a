// The layout of a FAT12, FAT16 or FAT32 volume as its boot sector describes it, checked against
// the volume's length before any other structure is read.
#pragma once

#include <cstdint>
#include <span>

namespace ovl::fs::fat {

inline constexpr std::uint64_t kBootSectorBytes = 512;
inline constexpr std::uint32_t kMaxClusterCount = 0x0FFFFFED;
inline constexpr std::uint32_t kMaxFat12Clusters = 4084;
inline constexpr std::uint32_t kMaxFat16Clusters = 65524;

struct FatGeometry {
    std::uint32_t bytesPerSector = 0;
    std::uint32_t clusterSize = 0;
    std::uint32_t clusterCount = 0;  // valid cluster numbers are 2 to clusterCount + 1
    std::uint32_t sectorsPerFat = 0;
    std::uint32_t rootEntryCount = 0;   // slots of the FAT12/16 root region
    std::uint32_t rootCluster = 0;      // FAT32 only; 0 on FAT12/16
    std::uint32_t fatWidth = 0;         // 12, 16 or 32
    std::uint64_t activeFatOffset = 0;  // volume-relative
    std::uint64_t rootDirectoryOffset = 0;
    std::uint64_t dataOffset = 0;  // cluster 2
    std::uint64_t fatLength = 0;   // bytes of one FAT

    bool isValidCluster(std::uint64_t n) const { return n >= 2 && n <= std::uint64_t{clusterCount} + 1; }
};

// The boot sector signature and field ranges that make a volume look like FAT at all.
bool isFatBootSector(std::span<const std::uint8_t> sector);

// The geometry of a volume of `volumeLength` bytes from its first 512 bytes. Throws the
// reader's open messages ("invalid FAT volume geometry", "invalid FAT cluster count"...).
FatGeometry parseFatGeometry(std::span<const std::uint8_t> bootSector, std::uint64_t volumeLength);

}  // namespace ovl::fs::fat
