// Building a filesystem's allocation map: absolute image ranges, ascending, non-overlapping and
// non-adjacent, at most kMaxAllocatedRanges of them.
#pragma once

#include <cstdint>
#include <vector>

#include "sources/bad_region.h"

namespace ovl::image {

inline constexpr std::size_t kMaxAllocatedRanges = 100000;

// Appends [offset, offset + length) to a map built in ascending order; a range starting where
// the last one ends extends it, a zero length is ignored. Throws "allocation range overflow",
// "overlapping allocation ranges" or "allocation map exceeds range limit".
void addAllocatedRange(std::vector<sources::BadRegion>& map, std::uint64_t offset, std::uint64_t length);

// The map of ranges given in any order: sorted, zero lengths skipped, overlapping or touching
// ranges merged; the same overflow and range-limit failures as addAllocatedRange.
std::vector<sources::BadRegion> mergeAllocatedRanges(std::vector<sources::BadRegion> ranges);

}  // namespace ovl::image
