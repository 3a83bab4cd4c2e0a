// The volume descriptor set of an ISO 9660 volume: the primary descriptor, an optional Joliet
// supplementary descriptor, their roots and path tables, checked before any directory is read.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "fs/iso9660/iso9660_records.h"

namespace ovl::fs::iso9660 {

inline constexpr std::uint64_t kFirstDescriptorOffset = 16 * kSectorBytes;
inline constexpr std::uint64_t kMinVolumeBytes = kFirstDescriptorOffset + kSectorBytes;
inline constexpr std::uint32_t kMaxDescriptors = 64;

struct IsoRoot {
    std::uint32_t extent = 0;
    std::uint32_t size = 0;
    std::int64_t modified = 0;
};

struct IsoDescriptorSet {
    std::uint32_t descriptorCount = 0;
    std::uint32_t volumeSpaceBlocks = 0;
    std::uint16_t volumeSetSize = 0;
    std::uint16_t volumeSequenceNumber = 0;
    std::uint64_t readableLength = 0;
    bool truncated = false;
    IsoRoot primaryRoot;
    bool hasJoliet = false;
    IsoRoot jolietRoot;
    std::vector<IsoPiece> pathTables;
};

// Reads `length` bytes at a volume offset inside the volume.
using IsoVolumeReader = std::function<std::vector<std::uint8_t>(std::uint64_t offset, std::uint64_t length)>;

// Whether 7 bytes start a primary volume descriptor: type 1, "CD001", version 1.
bool isPrimaryDescriptorStart(const std::uint8_t* bytes);

// Reads and checks the descriptor set of a volume of `volumeLength` bytes; throws the refusals
// of opening an ISO 9660 volume.
IsoDescriptorSet readIsoDescriptorSet(const IsoVolumeReader& read, std::uint64_t volumeLength);

}  // namespace ovl::fs::iso9660
