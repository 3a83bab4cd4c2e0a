// The XFS superblock: version, geometry and features, checked before anything else is read.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ovl::fs::xfs {

inline constexpr std::uint64_t kSuperblockBytes = 512;

struct XfsSuperblock {
    bool version5 = false;
    bool hasFileType = false;
    bool sparseInodes = false;
    bool bigTime = false;
    bool extentCounters64 = false;
    bool asciiCi = false;
    std::uint32_t blockSize = 0;
    std::uint32_t sectorSize = 0;
    std::uint32_t inodeSize = 0;
    std::uint32_t inodesPerBlock = 0;
    std::uint32_t blocksPerGroup = 0;
    std::uint32_t groupCount = 0;
    std::uint32_t dirBlockSize = 0;
    // Blocks at the start of every group taken by its four header sectors.
    std::uint32_t headerBlocks = 0;
    std::uint32_t inodesPerBlockLog = 0;
    std::uint32_t groupBlockLog = 0;
    std::uint32_t dirBlockLog = 0;
    std::uint64_t dataBlocks = 0;
    std::uint64_t rootInode = 0;
    std::uint64_t logStart = 0;
    std::uint64_t logBlocks = 0;
    std::array<std::uint8_t, 16> uuid{};

    // The last group is shorter when the size is not a whole number of groups.
    std::uint32_t groupLength(std::uint32_t group) const {
        if (group + 1 < groupCount) return blocksPerGroup;
        return static_cast<std::uint32_t>(dataBlocks - std::uint64_t{blocksPerGroup} * (groupCount - 1));
    }
    std::uint32_t groupOf(std::uint64_t fsBlock) const { return static_cast<std::uint32_t>(fsBlock >> groupBlockLog); }
    std::uint32_t groupBlockOf(std::uint64_t fsBlock) const {
        return static_cast<std::uint32_t>(fsBlock & ((std::uint64_t{1} << groupBlockLog) - 1));
    }
    // The volume byte offset of a group block (not range-checked).
    std::uint64_t byteOffset(std::uint32_t group, std::uint64_t groupBlock) const {
        return (std::uint64_t{group} * blocksPerGroup + groupBlock) * blockSize;
    }
    // The same place in 512-byte units, as version-5 block headers record it.
    std::uint64_t sectorAddress(std::uint32_t group, std::uint64_t groupBlock) const {
        return (std::uint64_t{group} * blocksPerGroup + groupBlock) * (blockSize / 512);
    }
};

// True when the first 512 bytes start with "XFSB", give a block size that is a power of two in
// 512..65,536 and version 4 or 5, and the volume holds the stated number of blocks.
bool looksLikeXfs(const std::vector<std::uint8_t>& first, std::uint64_t volumeLength);

// Checks the superblock in the volume's first 512 bytes (`first`) and returns its geometry.
// Version 5's checksum covers a whole sector: `readStart` gives the volume's first `length`
// bytes (or throws when they are outside it).
XfsSuperblock parseXfsSuperblock(const std::vector<std::uint8_t>& first, std::uint64_t volumeLength,
                                 const std::function<std::vector<std::uint8_t>(std::uint64_t length)>& readStart);

}  // namespace ovl::fs::xfs
