// The Btrfs superblock: the checks made when a volume is opened, its metadata checksums, and
// the geometry, ids and system chunk array the reader starts from.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fs/volume_source.h"

namespace ovl::fs::btrfs {

inline constexpr std::uint64_t kSuperblockOffset = 65536;
inline constexpr std::uint64_t kSuperblockBytes = 4096;
inline constexpr std::size_t kMaxSystemChunkArray = 2048;
inline constexpr std::uint8_t kMaxTreeLevel = 7;

inline constexpr std::uint16_t kChecksumCrc32c = 0;
inline constexpr std::uint16_t kChecksumXxh64 = 1;
inline constexpr std::uint16_t kChecksumSha256 = 2;
inline constexpr std::uint16_t kChecksumBlake2 = 3;

struct BtrfsSuperblock {
    std::uint32_t sectorSize = 0;
    std::uint32_t nodeSize = 0;
    std::uint16_t checksumType = 0;
    std::uint64_t deviceId = 0;
    std::uint64_t deviceSize = 0;
    std::uint64_t incompatible = 0;
    std::uint64_t rootTreeAddress = 0;
    std::uint8_t rootTreeLevel = 0;
    std::uint64_t chunkTreeAddress = 0;
    std::uint8_t chunkTreeLevel = 0;
    std::array<std::uint8_t, 16> metadataId{};
    std::array<std::uint8_t, 16> alternateId{};
    bool idChangeInProgress = false;
    std::vector<std::uint8_t> systemChunkArray;
};

// Whether the block's stored checksum (at byte 0) matches bytes 32 to its end: CRC-32C, XXH64
// or SHA-256 by `type`; any other type, or a block under 64 bytes, never verifies.
bool verifyBtrfsChecksum(std::uint16_t type, const std::uint8_t* block, std::size_t length);
// The reader's text for a read outside its volume.
inline constexpr const char* kOutsideVolume = "Btrfs read outside its volume";

// "Btrfs" for a volume whose superblock has the magic and a verifying checksum (or the BLAKE2
// type, refused only when opened), else empty.
std::string probeBtrfs(const fs::VolumeSource& volume);

// Checks the 4096 superblock bytes of a volume of `volumeLength` bytes; throws the refusals.
BtrfsSuperblock parseBtrfsSuperblock(const std::vector<std::uint8_t>& bytes, std::uint64_t volumeLength);

}  // namespace ovl::fs::btrfs
