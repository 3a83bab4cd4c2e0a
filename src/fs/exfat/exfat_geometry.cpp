/*
 * Validates the main boot region and turns its sector-based fields into byte offsets and sizes.
 * The boot sector check comes first because it yields the sector size, without which the region's
 * length and its checksum sector cannot be located. Only after the checksum holds are the layout
 * fields read and compared with each other and with the real volume length.
 */
#include "fs/exfat/exfat_geometry.h"

#include <algorithm>
#include <cstring>

#include "base/tool_error.h"
#include "core/byte_order.h"
#include "fs/exfat/exfat_checksums.h"

namespace ovl::fs::exfat {

bool hasExfatName(std::span<const std::uint8_t> sector) {
    return sector.size() >= 11 && std::memcmp(sector.data() + 3, "EXFAT   ", 8) == 0;
}

std::uint32_t checkExfatBootSector(std::span<const std::uint8_t> s) {
    if (s.size() < kBootSectorBytes) throw ToolError("invalid exFAT boot sector");
    // Bytes 11 to 63, where FAT volumes keep their parameter block, must be zero on exFAT.
    const bool zeros = std::all_of(s.begin() + 11, s.begin() + 64, [](std::uint8_t b) { return b == 0; });
    const std::uint8_t sectorShift = s[108];
    // The two shifts together may not exceed 25, so a cluster holds at most 32 MiB: with 512-byte
    // sectors (shift 9) the cluster shift may reach 16.
    const std::uint8_t clusterShift = s[109];
    if (s[0] != 0xEB || s[1] != 0x76 || s[2] != 0x90 || !hasExfatName(s) || s[510] != 0x55 || s[511] != 0xAA ||
        sectorShift < 9 || sectorShift > 12 || clusterShift > 25 - sectorShift || core::loadLe16(&s[104]) != 0x0100 ||
        !zeros) {
        throw ToolError("invalid exFAT boot sector");
    }
    if (s[110] != 1 || (core::loadLe16(&s[106]) & 1) != 0) {
        throw ToolError("two-FAT transactional exFAT volumes are not supported");
    }
    return std::uint32_t{1} << sectorShift;
}

ExfatGeometry parseExfatBootRegion(std::span<const std::uint8_t> region, std::uint64_t volumeLength) {
    const std::uint32_t sectorSize = checkExfatBootSector(region);
    if (region.size() < kBootRegionSectors * sectorSize) throw ToolError("exFAT metadata outside volume");
    const std::uint32_t sum = exfatChecksum32(region.subspan(0, 11 * std::size_t{sectorSize}), true);
    const std::uint8_t* checksumSector = region.data() + 11 * std::size_t{sectorSize};
    // The twelfth sector repeats the sum in every 4-byte word, and each copy must match.
    for (std::uint32_t i = 0; i < sectorSize; i += 4) {
        if (core::loadLe32(checksumSector + i) != sum) throw ToolError("exFAT boot checksum mismatch");
    }

    const std::uint8_t* s = region.data();
    const std::uint64_t volumeSectors = core::loadLe64(s + 72);
    const std::uint64_t fatOffset = core::loadLe32(s + 80);
    // The FAT needs 4 bytes per cluster plus 8 for its two reserved entries: 1000 clusters take
    // 4008 bytes, so 8 sectors of 512 bytes pass and 7 do not.
    const std::uint64_t fatLength = core::loadLe32(s + 84);
    const std::uint64_t heapOffset = core::loadLe32(s + 88);
    const std::uint64_t clusterCount = core::loadLe32(s + 92);
    const std::uint64_t sectorsPerCluster = std::uint64_t{1} << s[109];
    // Every product below stays far from 2^64: sectors and counts are at most 2^32 (or checked
    // against the volume first) and a cluster holds at most 2^16 sectors.
    if (volumeLength / sectorSize < volumeSectors || fatOffset < 24 || fatLength == 0 ||
        heapOffset < fatOffset + fatLength || heapOffset >= volumeSectors || clusterCount < 1 ||
        clusterCount > kMaxClusterCount || volumeSectors - heapOffset < clusterCount * sectorsPerCluster ||
        fatLength * sectorSize < 4 * clusterCount + 8) {
        throw ToolError("invalid exFAT geometry");
    }

    ExfatGeometry g;
    g.sectorSize = sectorSize;
    g.clusterSize = static_cast<std::uint32_t>(sectorsPerCluster * sectorSize);
    g.clusterCount = static_cast<std::uint32_t>(clusterCount);
    g.rootCluster = core::loadLe32(s + 96);
    g.fatOffset = fatOffset * sectorSize;
    g.heapOffset = heapOffset * sectorSize;
    // Checked last, because the test depends on `clusterCount` being set.
    if (!g.isHeapCluster(g.rootCluster)) throw ToolError("invalid exFAT cluster");
    return g;
}

}  // namespace ovl::fs::exfat
