#include "fs/ntfs/ntfs_boot_sector.h"

#include <cstring>

#include "base/tool_error.h"
#include "core/byte_order.h"

namespace ovl::fs::ntfs {

namespace {

constexpr std::uint32_t kMinRecordSize = 512;
constexpr std::uint32_t kMaxRecordSize = 65536;

bool isPowerOfTwo(std::uint64_t value) { return value != 0 && (value & (value - 1)) == 0; }

}  // namespace

bool hasNtfsIdentifier(const std::vector<std::uint8_t>& boot) {
    return boot.size() >= 11 && std::memcmp(boot.data() + 3, "NTFS    ", 8) == 0;
}

NtfsGeometry parseNtfsBootSector(const std::vector<std::uint8_t>& boot, std::uint64_t volumeLength) {
    const std::uint64_t sectorSize = core::loadLe16(boot.data() + 11);
    const std::uint64_t sectorsPerCluster = boot[13];
    const std::uint64_t totalSectors = core::loadLe64(boot.data() + 40);
    if (!hasNtfsIdentifier(boot) || boot[510] != 0x55 || boot[511] != 0xAA || !isPowerOfTwo(sectorSize) ||
        sectorSize < 512 || sectorSize > 4096 || !isPowerOfTwo(sectorsPerCluster) || sectorsPerCluster > 128 ||
        totalSectors == 0 || totalSectors > volumeLength / sectorSize) {
        throw ToolError("invalid NTFS boot geometry");
    }
    NtfsGeometry geometry;
    geometry.clusterSize = sectorSize * sectorsPerCluster;
    geometry.totalClusters = totalSectors / sectorsPerCluster;
    const auto perRecord = static_cast<std::int8_t>(boot[64]);
    std::uint64_t recordSize = 0;
    if (perRecord > 0) {
        recordSize = static_cast<std::uint64_t>(perRecord) * geometry.clusterSize;
    } else if (perRecord >= -16 && perRecord <= -9) {
        recordSize = std::uint64_t{1} << -perRecord;
    }
    geometry.mftCluster = core::loadLe64(boot.data() + 48);
    if (!isPowerOfTwo(recordSize) || recordSize < kMinRecordSize || recordSize > kMaxRecordSize ||
        geometry.mftCluster >= geometry.totalClusters) {
        throw ToolError("unsupported NTFS record geometry");
    }
    geometry.recordSize = static_cast<std::uint32_t>(recordSize);
    return geometry;
}

}  // namespace ovl::fs::ntfs
