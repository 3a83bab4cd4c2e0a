// "allocation-order.txt": the allocation plan a capture made, kept in the archive folder so that
// a resumed capture reads the same ranges first without planning again.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "image/allocation_plan.h"

namespace ovl::capture {

// The saved plan's first line (without "\n"): it ties the plan to one archive, source size and
// sector size.
std::string savedAllocationPlanHeader(std::string_view archiveId, std::uint64_t sourceSize, std::uint32_t sectorSize);

// The whole saved plan text: header, A lines, N lines, D line, each ending in "\n".
std::string formatSavedAllocationPlan(const image::AllocationPlan& plan, std::string_view header);

// Parses a saved plan's bytes against the expected header. `complete` is false when reading the
// file stopped before its end. Throws "saved allocation plan does not match capture", "invalid
// saved allocation plan record", "saved allocation range outside source", "invalid saved
// allocation record", "incomplete saved allocation plan", and the number and range-map failures.
image::AllocationPlan parseSavedAllocationPlan(std::string_view bytes, std::string_view header,
                                               std::uint64_t sourceSize, std::uint32_t sectorSize,
                                               bool complete = true);

}  // namespace ovl::capture
