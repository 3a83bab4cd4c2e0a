// The chain steps one FAT or exFAT reader may take in its whole life on one budget: at least
// 2,000,000, and four for every cluster of the volume, so that a healthy large card is walked in
// full (every listing, layout and catalogue pass) while a hostile chain still ends. A reader's
// listings that read again what an earlier walk read spend a second budget of this size.
#pragma once

#include <algorithm>
#include <cstdint>

namespace ovl::fs::fat {

inline constexpr std::uint64_t kMinChainSteps = 2000000;

inline std::uint64_t chainStepBudget(std::uint64_t clusterCount) {
    return std::max(kMinChainSteps, 4 * (clusterCount + 2));
}

}  // namespace ovl::fs::fat
