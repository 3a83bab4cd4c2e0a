/*
 * Tracks clusters where entries start, as bits for a first and a repeated start, or as the places
 * of the first two entries.
 */
#include "fs/fat/fat_entry_heads.h"

namespace ovl::fs::fat {

FatEntryHeads::FatEntryHeads(std::uint64_t clusterSlots) : once_(clusterSlots), twice_(clusterSlots) {}

void FatEntryHeads::add(std::uint64_t cluster) {
    if (cluster == 0 || cluster >= once_.size()) return;
    // Tested before the first bit is set, or a single entry would count as two.
    if (once_[cluster]) twice_[cluster] = true;
    once_[cluster] = true;
}

void FatEntryOwners::add(std::uint32_t cluster, Place place) {
    const auto [at, added] = places_.try_emplace(cluster, Places{place, std::nullopt});
    if (!added && !at->second.second) at->second.second = place;
}

const FatEntryOwners::Places* FatEntryOwners::placesAt(std::uint32_t cluster) const {
    const auto at = places_.find(cluster);
    return at == places_.end() ? nullptr : &at->second;
}

}  // namespace ovl::fs::fat
