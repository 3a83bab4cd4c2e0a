// What allocation planning hands the capture: the source's allocated byte ranges, read first by
// an allocation-priority capture, and a note for every part of the source that could not be
// planned.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sources/bad_region.h"

namespace ovl::image {

// Notes kept per plan; more fail.
inline constexpr std::size_t kMaxAllocationNotes = 256;

struct AllocationPlan {
    // Source offsets, ascending, non-overlapping, touching ranges merged; each a whole number
    // of sectors inside the source.
    std::vector<sources::BadRegion> ranges;
    std::vector<std::string> notes;
    std::uint64_t total = 0;  // the sum of the range lengths

    friend bool operator==(const AllocationPlan&, const AllocationPlan&) = default;
};

}  // namespace ovl::image
