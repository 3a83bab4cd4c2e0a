// The layout of an exFAT volume as its main boot region describes it, checked (signature,
// revision, single FAT, boot checksum, field ranges) before any other structure is read.
#pragma once

#include <cstdint>
#include <span>

namespace ovl::fs::exfat {

inline constexpr std::uint64_t kBootSectorBytes = 512;
inline constexpr std::uint64_t kBootRegionSectors = 12;
inline constexpr std::uint32_t kMaxClusterCount = 0xFFFFFFF5;

struct ExfatGeometry {
    std::uint32_t sectorSize = 0;
    std::uint32_t clusterSize = 0;
    std::uint32_t clusterCount = 0;  // heap clusters are 2 to clusterCount + 1
    std::uint32_t rootCluster = 0;
    std::uint64_t fatOffset = 0;   // bytes, volume-relative
    std::uint64_t heapOffset = 0;  // bytes, volume-relative: cluster 2

    bool isHeapCluster(std::uint64_t n) const { return n >= 2 && n <= std::uint64_t{clusterCount} + 1; }
};

// True when bytes 3 to 10 of the sector are the exFAT name "EXFAT   ".
bool hasExfatName(std::span<const std::uint8_t> sector);

// The sector size of a volume from its first 512 bytes. Throws "invalid exFAT boot sector" and
// "two-FAT transactional exFAT volumes are not supported".
std::uint32_t checkExfatBootSector(std::span<const std::uint8_t> sector);

// The geometry from the 12 sectors of the main boot region on a volume of `volumeLength`
// bytes. Throws "exFAT boot checksum mismatch", "invalid exFAT geometry" or "invalid exFAT
// cluster" (the root's first cluster).
ExfatGeometry parseExfatBootRegion(std::span<const std::uint8_t> region, std::uint64_t volumeLength);

}  // namespace ovl::fs::exfat
