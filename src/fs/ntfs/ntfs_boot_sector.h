// The volume geometry that the NTFS boot sector declares.
#pragma once

#include <cstdint>
#include <vector>

namespace ovl::fs::ntfs {

inline constexpr std::uint64_t kBootSectorBytes = 512;

struct NtfsGeometry {
    std::uint64_t clusterSize = 0;
    std::uint64_t totalClusters = 0;
    std::uint32_t recordSize = 0;
    std::uint64_t mftCluster = 0;
};

// True when bytes 3 to 10 of `boot` are the NTFS OEM identifier.
bool hasNtfsIdentifier(const std::vector<std::uint8_t>& boot);

// Throws "invalid NTFS boot geometry" or "unsupported NTFS record geometry".
NtfsGeometry parseNtfsBootSector(const std::vector<std::uint8_t>& boot, std::uint64_t volumeLength);

}  // namespace ovl::fs::ntfs
