// The volume-wide counters that bound the work and memory of parsing one file table: every
// record of the volume, system records included, spends from the same budgets.
#pragma once

#include <cstdint>

#include "base/tool_error.h"

namespace ovl::fs::ntfs {

inline constexpr std::uint64_t kMaxAttributesWalked = 2000000;
inline constexpr std::uint64_t kMaxFileNamesKept = 200000;
inline constexpr std::uint64_t kMaxMappingPairs = 1000000;

struct NtfsBudgets {
    std::uint64_t attributes = 0;
    std::uint64_t names = 0;
    std::uint64_t pairs = 0;

    // Each returns false once its budget is spent, so that the caller throws its own message.
    bool spendAttribute() { return ++attributes <= kMaxAttributesWalked; }
    void spendName() {
        if (++names > kMaxFileNamesKept) throw ToolError("NTFS filename limit exceeded");
    }
    void spendPair() {
        if (++pairs > kMaxMappingPairs) throw ToolError("NTFS mapping run limit exceeded");
    }
};

}  // namespace ovl::fs::ntfs
