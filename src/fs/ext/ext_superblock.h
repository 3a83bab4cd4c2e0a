// The ext2/3/4 superblock: the checks made before anything else of the volume is read, and the
// geometry and feature words the reader works from.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace ovl::fs::ext {

inline constexpr std::uint64_t kSuperblockOffset = 1024;
inline constexpr std::uint64_t kSuperblockBytes = 1024;
inline constexpr std::uint32_t kMaxGroupCount = 65536;

inline constexpr std::uint32_t kIncompatFileType = 0x2;
inline constexpr std::uint32_t kIncompatRecover = 0x4;
inline constexpr std::uint32_t kIncompatExtents = 0x40;
inline constexpr std::uint32_t kIncompat64Bit = 0x80;
inline constexpr std::uint32_t kIncompatCsumSeed = 0x2000;
inline constexpr std::uint32_t kIncompatLargeDir = 0x4000;
inline constexpr std::uint32_t kIncompatAccepted = 0x62C2;
inline constexpr std::uint32_t kRoCompatGdtCsum = 0x10;
inline constexpr std::uint32_t kRoCompatBigalloc = 0x200;
inline constexpr std::uint32_t kRoCompatMetadataCsum = 0x400;

struct ExtSuperblock {
    std::uint32_t blockSize = 0;
    std::uint32_t blocksPerGroup = 0;
    std::uint32_t inodesPerGroup = 0;
    std::uint32_t inodeCount = 0;
    std::uint32_t firstDataBlock = 0;
    std::uint32_t groupCount = 0;
    std::uint32_t inodeSize = 0;
    std::uint32_t descriptorSize = 0;
    std::uint64_t blockCount = 0;
    std::uint32_t incompatible = 0;
    std::uint32_t readOnlyCompatible = 0;
    std::uint32_t checksumSeed = 0;
    bool metadataChecksums = false;
    std::array<std::uint8_t, 16> uuid{};
    std::string variantName;  // "ext2", "ext3" or "ext4"
};

// Checks the 1024 superblock bytes of a volume of `volumeLength` bytes and returns its geometry.
// Throws the refusals of opening an ext volume, in the order they are tested.
ExtSuperblock parseExtSuperblock(std::span<const std::uint8_t> bytes, std::uint64_t volumeLength);

}  // namespace ovl::fs::ext
