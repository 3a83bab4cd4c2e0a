// The block runs of an ext file, from its extent tree or its classic direct and indirect block
// pointers, checked against the volume and bounded per file.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "fs/ext/ext_inode.h"
#include "fs/ext/ext_superblock.h"

namespace ovl::fs::ext {

// Steps (tree nodes, indirect pointers and runs) that mapping one file may take.
inline constexpr std::uint64_t kMaxMappingSteps = 1000000;
// Distinct extent-tree or indirect blocks that mapping one file may visit.
inline constexpr std::size_t kMaxVisitedMapBlocks = 65536;

struct BlockRun {
    std::uint64_t logical = 0;
    std::uint64_t physical = 0;  // 0 for a hole
    std::uint64_t count = 0;
    std::uint8_t unwrittenOrHole = 0;  // 1: the run reads as zeros

    friend bool operator==(const BlockRun&, const BlockRun&) = default;
};

// Reads one extent-tree or indirect block of the volume, refusing unallocated ones.
using MetadataBlockReader = std::function<std::vector<std::uint8_t>(std::uint64_t block)>;

// The runs of the inode's first ceiling(size / block size) blocks, ascending by logical block.
std::vector<BlockRun> extBlockRuns(const Inode& inode, const ExtSuperblock& superblock,
                                   const MetadataBlockReader& readMetadataBlock);

}  // namespace ovl::fs::ext
