// One mapping of an XFS file's blocks, as its 16-byte on-disk record packs it.
#pragma once

#include <cstdint>

namespace ovl::fs::xfs {

inline constexpr std::uint64_t kExtentRecordBytes = 16;

struct Extent {
    std::uint64_t fileBlock = 0;
    std::uint64_t fsBlock = 0;  // filesystem block address: group in the high bits
    std::uint64_t count = 0;
    bool unwritten = false;  // preallocated: reads as zeros
};

// The record read as one 128-bit big-endian value: unwritten flag, 54-bit file block, 52-bit
// filesystem block, 21-bit count.
Extent decodeExtentRecord(const std::uint8_t* record);

}  // namespace ovl::fs::xfs
