// One XFS allocation group as the reader caches it: its checked headers, and its free-space
// and inode-chunk records once walked (or the error that stopped them).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fs/xfs/xfs_superblock.h"

namespace ovl::fs::xfs {

struct FreeExtent {
    std::uint32_t start = 0;  // group block
    std::uint32_t length = 0;
};

struct Chunk {
    std::uint32_t firstInode = 0;  // group-relative
    std::uint16_t holeMask = 0;    // one bit per 4 inodes that were never allocated
    std::uint64_t freeMask = 0;
};

struct Ag {
    std::uint32_t length = 0;
    std::uint32_t freeRoot = 0;
    std::uint32_t freeLevels = 0;
    std::uint32_t inodeRoot = 0;
    std::uint32_t inodeLevels = 0;
    bool freeLoaded = false;
    bool chunksLoaded = false;
    std::string headerError;
    std::string freeError;
    std::string chunksError;
    std::vector<FreeExtent> freeExtents;  // ascending
    std::vector<Chunk> chunks;            // ascending
};

// The group's lengths and btree roots from its AGF and AGI sectors; throws when a header
// disagrees with the superblock or fails its checksum.
Ag parseAgHeaders(const std::vector<std::uint8_t>& agf, const std::vector<std::uint8_t>& agi, std::uint32_t group,
                  const XfsSuperblock& sb);

}  // namespace ovl::fs::xfs
