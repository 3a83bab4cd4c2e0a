// What opening a UDF volume keeps: descriptor extents, partitions and the partition map table
// with its sparing and metadata translations.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace ovl::fs::udf {

inline constexpr std::uint32_t kMaxDescriptorExtentBytes = 1u << 20;

// A stretch of blocks that volume or integrity descriptors occupy: physical blocks.
struct DescriptorExtent {
    std::uint32_t location = 0;
    std::uint32_t length = 0;  // bytes, capped at kMaxDescriptorExtentBytes
};

// A short allocation descriptor of a partition descriptor (its space bitmap or table).
struct SpaceExtent {
    std::uint32_t type = 0;
    std::uint32_t length = 0;    // bytes
    std::uint32_t position = 0;  // block in the partition
};

struct UdfPartition {
    std::uint32_t start = 0;   // physical block
    std::uint32_t length = 0;  // blocks
    SpaceExtent bitmap;
    SpaceExtent table;
    bool present = false;
};

enum class MapKind { physical, sparable, metadata };

// One run of the metadata file: file blocks [firstFileBlock, + blockCount) at hostBlock.
struct MetadataExtent {
    std::uint32_t firstFileBlock = 0;
    std::uint32_t hostBlock = 0;
    std::uint32_t blockCount = 0;
    bool recorded = false;
};

struct MapEntry {
    MapKind kind = MapKind::physical;
    std::uint16_t partition = 0;
    // Sparable maps.
    std::uint16_t packetLength = 0;
    std::vector<std::uint32_t> sparingTables;
    std::uint32_t sparingTableSize = 0;
    std::map<std::uint32_t, std::uint32_t> sparing;  // packet start -> replacement physical block
    // Metadata maps, ordered by first file block.
    std::uint32_t metadataFile = 0;
    std::uint32_t mirrorFile = 0;
    std::vector<MetadataExtent> metadata;
};

// A logical address after translation.
struct UdfAddress {
    std::uint16_t partition = 0;  // partition number
    std::uint32_t block = 0;      // block within that partition
    std::uint64_t physical = 0;   // block from the volume start
};

}  // namespace ovl::fs::udf
