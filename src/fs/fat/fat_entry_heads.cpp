#include "fs/fat/fat_entry_heads.h"

#include <utility>

namespace ovl::fs::fat {

FatEntryHeads::FatEntryHeads(std::uint64_t clusterSlots) : once_(clusterSlots), twice_(clusterSlots) {}

void FatEntryHeads::add(std::uint64_t cluster) {
    if (cluster == 0 || cluster >= once_.size()) return;
    if (once_[cluster]) twice_[cluster] = true;
    once_[cluster] = true;
}

void FatEntryOwners::add(std::uint32_t cluster, std::string path) {
    Starts& starts = starts_[cluster];
    if (starts.first.empty()) {
        starts.first = std::move(path);
    } else if (starts.second.empty()) {
        starts.second = std::move(path);
    }
}

const FatEntryOwners::Starts& FatEntryOwners::startsAt(std::uint32_t cluster) const {
    static const Starts kNone;
    const auto at = starts_.find(cluster);
    return at == starts_.end() ? kNone : at->second;
}

}  // namespace ovl::fs::fat
