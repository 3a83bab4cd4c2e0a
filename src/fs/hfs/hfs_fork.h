// A file's fork on an HFS or HFS+ volume: its sizes and its extents (start block, block count)
// in file order, parsed from the catalog's or the volume header's records against the volume's
// geometry, and completed from the extents-overflow tree.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <tuple>
#include <vector>

namespace ovl::fs::hfs {

inline constexpr std::size_t kMaxForkExtents = 100000;

struct HfsGeometry {
    bool isPlus = false;
    std::uint32_t blockSize = 0;
    std::uint32_t totalBlocks = 0;
};

struct Fork {
    std::uint64_t logicalSize = 0;
    std::uint64_t blockCount = 0;
    // Start block in the low 32 bits, block count in the high 32 bits, in file order.
    std::vector<std::uint64_t> extents;
    // Filled by mapHfsExtents: the running total of extent bytes, one value per extent.
    std::vector<std::uint64_t> extentEnds;
};

inline std::uint64_t packExtent(std::uint32_t start, std::uint32_t count) {
    return std::uint64_t{start} | std::uint64_t{count} << 32;
}
inline std::uint32_t extentStart(std::uint64_t extent) { return static_cast<std::uint32_t>(extent); }
inline std::uint32_t extentCount(std::uint64_t extent) { return static_cast<std::uint32_t>(extent >> 32); }

struct HfsOverflowKey {
    std::uint32_t fileId = 0;
    bool resource = false;
    std::uint32_t startBlock = 0;
    friend auto operator<=>(const HfsOverflowKey&, const HfsOverflowKey&) = default;
};
using HfsOverflowMap = std::map<HfsOverflowKey, std::vector<std::uint64_t>>;

// The non-empty descriptors of an extent record (8 of 8 bytes for HFS+, 3 of 4 bytes for HFS);
// throws "invalid empty HFS extent" or "invalid HFS extent bounds".
std::vector<std::uint64_t> parseExtentRecord(std::span<const std::uint8_t> bytes, const HfsGeometry& geometry);
// An HFS+ fork data record (80 bytes).
Fork parseForkData(std::span<const std::uint8_t> bytes, const HfsGeometry& geometry);
// A plain HFS fork of a catalog file record.
Fork plainHfsFork(std::uint32_t logicalSize, std::uint32_t physicalSize, std::span<const std::uint8_t> record,
                  const HfsGeometry& geometry);
// A plain HFS metadata fork of the master directory block: the size at `sizeOffset`, the extent
// record at `extentOffset`.
Fork hfsMdbFork(std::span<const std::uint8_t> mdb, std::size_t sizeOffset, std::size_t extentOffset,
                const HfsGeometry& geometry);
// The fork with its extents completed from `overflow` (checked for overlaps) and its extentEnds
// built.
Fork mapHfsExtents(Fork fork, std::uint32_t fileId, bool resource, const HfsOverflowMap& overflow,
                   const HfsGeometry& geometry);

}  // namespace ovl::fs::hfs
