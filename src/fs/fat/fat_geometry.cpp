/*
 * Recognises a FAT boot sector and derives from it the FAT width and the byte offsets of the
 * active FAT, root directory and data area. The signature and field ranges are tested first, since
 * the later divisions rely on them. The cluster count then decides the width, and the remaining
 * fields must agree with it.
 */
#include "fs/fat/fat_geometry.h"

#include "base/tool_error.h"
#include "core/byte_order.h"

namespace ovl::fs::fat {
namespace {

bool isPowerOfTwo(std::uint32_t value) { return value != 0 && (value & (value - 1)) == 0; }

}  // namespace

bool isFatBootSector(std::span<const std::uint8_t> sector) {
    if (sector.size() < kBootSectorBytes) return false;
    const std::uint8_t* b = sector.data();
    if (b[510] != 0x55 || b[511] != 0xAA) return false;
    if (b[0] != 0xEB && b[0] != 0xE9) return false;
    const std::uint32_t bytesPerSector = core::loadLe16(b + 11);
    if (!isPowerOfTwo(bytesPerSector) || bytesPerSector < 512 || bytesPerSector > 4096) return false;
    // A power of two is never zero, so the cluster division in the parser has a valid divisor.
    if (!isPowerOfTwo(b[13]) || b[13] > 128) return false;
    return core::loadLe16(b + 14) != 0 && b[16] != 0;
}

FatGeometry parseFatGeometry(std::span<const std::uint8_t> bootSector, std::uint64_t volumeLength) {
    if (volumeLength < kBootSectorBytes || bootSector.size() < kBootSectorBytes) {
        throw ToolError("FAT metadata outside its volume");
    }
    if (!isFatBootSector(bootSector)) throw ToolError("this volume is not supported by the FAT reader");
    const std::uint8_t* b = bootSector.data();
    FatGeometry g;
    g.bytesPerSector = core::loadLe16(b + 11);
    const std::uint32_t sectorsPerCluster = b[13];
    g.clusterSize = g.bytesPerSector * sectorsPerCluster;
    const std::uint32_t reservedSectors = core::loadLe16(b + 14);
    const std::uint32_t fatCount = b[16];
    g.rootEntryCount = core::loadLe16(b + 17);
    const std::uint16_t shortSectorsPerFat = core::loadLe16(b + 22);
    // A zero 16-bit FAT length means that the 32-bit field holds it; the sector total below
    // follows the same rule.
    g.sectorsPerFat = shortSectorsPerFat != 0 ? shortSectorsPerFat : core::loadLe32(b + 36);
    const std::uint16_t shortTotal = core::loadLe16(b + 19);
    const std::uint64_t totalSectors = shortTotal != 0 ? shortTotal : core::loadLe32(b + 32);
    if (fatCount > 2 || g.sectorsPerFat == 0 || totalSectors > volumeLength / g.bytesPerSector) {
        throw ToolError("invalid FAT volume geometry");
    }
    // Every term fits in 32 bits, so their sum cannot overflow 64.
    const std::uint64_t rootSectors = (std::uint64_t{g.rootEntryCount} * 32 + g.bytesPerSector - 1) / g.bytesPerSector;
    // With 512-byte sectors, 224 root entries take 14 sectors; 1 reserved sector and two 9-sector
    // FATs bring the sum to 33.
    const std::uint64_t metadataSectors = rootSectors + reservedSectors + std::uint64_t{fatCount} * g.sectorsPerFat;
    // Keeps the unsigned subtraction below from wrapping and leaves at least one sector for data.
    if (metadataSectors >= totalSectors) throw ToolError("invalid FAT volume geometry");
    const std::uint64_t clusters = (totalSectors - metadataSectors) / sectorsPerCluster;
    if (clusters == 0 || clusters > kMaxClusterCount) throw ToolError("invalid FAT cluster count");
    g.clusterCount = static_cast<std::uint32_t>(clusters);
    // The width follows from the cluster count alone; the type text in the boot sector is not
    // consulted.
    g.fatWidth = g.clusterCount <= kMaxFat12Clusters ? 12 : g.clusterCount <= kMaxFat16Clusters ? 16 : 32;

    // FAT32 keeps its root in a cluster chain and its FAT length in the 32-bit field, so both
    // older fields must be zero, as must the version word.
    const bool fat32Fields = g.rootEntryCount == 0 && shortSectorsPerFat == 0 && core::loadLe16(b + 42) == 0;
    const bool fat1216Fields = g.rootEntryCount != 0 && shortSectorsPerFat != 0;
    if (g.fatWidth == 32 ? !fat32Fields : !fat1216Fields) throw ToolError("FAT variant contradicts its geometry");

    std::uint32_t activeFat = 0;
    // Bit 7 turns mirroring off and the low four bits then name the FAT in use; otherwise the
    // first one is read.
    if (g.fatWidth == 32 && (b[40] & 0x80) != 0) activeFat = b[40] & 0x0F;
    if (activeFat >= fatCount) throw ToolError("invalid active FAT index");

    g.activeFatOffset =
        std::uint64_t{g.bytesPerSector} * (std::uint64_t{activeFat} * g.sectorsPerFat + reservedSectors);
    g.fatLength = std::uint64_t{g.bytesPerSector} * g.sectorsPerFat;
    // Compared in bits because FAT12 entries are 12 bits wide. 2847 clusters need 2849 entries, or
    // 34188 bits: nine 512-byte sectors hold 36864, eight only 32768. The extra 2 are the reserved
    // entries 0 and 1.
    if (g.fatLength * 8 < std::uint64_t{g.fatWidth} * (std::uint64_t{g.clusterCount} + 2)) {
        throw ToolError("FAT is too short for its cluster count");
    }
    g.rootDirectoryOffset =
        std::uint64_t{g.bytesPerSector} * (std::uint64_t{fatCount} * g.sectorsPerFat + reservedSectors);
    g.dataOffset = std::uint64_t{g.bytesPerSector} * metadataSectors;
    if (g.fatWidth == 32) {
        // The top four bits of a FAT32 cluster number are reserved, so they are masked off before
        // the range check.
        g.rootCluster = core::loadLe32(b + 44) & 0x0FFFFFFF;
        if (!g.isValidCluster(g.rootCluster)) throw ToolError("invalid FAT cluster number");
    }
    return g;
}

}  // namespace ovl::fs::fat
