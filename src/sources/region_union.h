// The union of unreadable regions seen so far. Sources extend their last region in place when a
// neighbouring read fails too, so a region already journalled can grow; only the uncovered
// parts of each region are new.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "sources/bad_region.h"

namespace ovl::sources {

class RegionUnion {
public:
    // Adds the region and returns the parts of it that were not yet covered, ascending.
    std::vector<BadRegion> add(const BadRegion& region);
    // The union as ascending, disjoint, non-adjacent regions.
    std::vector<BadRegion> regions() const;

private:
    std::map<std::uint64_t, std::uint64_t> spans_;  // start -> end (exclusive), merged
};

// The region's end; a region reaching past 2^64 is cut at the end of the address space.
std::uint64_t regionEnd(const BadRegion& region);

// The union of a list of regions, ascending and merged; empty regions are dropped.
std::vector<BadRegion> unionOfRegions(const std::vector<BadRegion>& regions);

}  // namespace ovl::sources
