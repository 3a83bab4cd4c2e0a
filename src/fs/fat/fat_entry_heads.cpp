#include "fs/fat/fat_entry_heads.h"

#include <utility>

namespace ovl::fs::fat {

FatEntryHeads::FatEntryHeads() : nodes_(1) {}

FatEntryHeads::Node FatEntryHeads::add(Node parent, std::string name, std::uint32_t firstCluster) {
    const auto node = static_cast<Node>(nodes_.size());
    nodes_.push_back({parent, std::move(name)});
    if (firstCluster != 0) {
        const auto [at, inserted] = owners_.try_emplace(firstCluster, Owners{node, kRoot});
        if (!inserted && at->second.second == kRoot) at->second.second = node;
    }
    return node;
}

FatEntryHeads::Starts FatEntryHeads::startsAt(std::uint32_t cluster) const {
    const auto at = owners_.find(cluster);
    if (at == owners_.end()) return {};
    return {pathOf(at->second.first), at->second.second == kRoot ? std::string() : pathOf(at->second.second)};
}

std::string FatEntryHeads::pathOf(Node node) const {
    std::vector<const std::string*> names;
    for (; node != kRoot; node = nodes_[node].parent) names.push_back(&nodes_[node].name);
    std::string path;
    for (auto name = names.rbegin(); name != names.rend(); ++name) {
        if (!path.empty()) path += '/';
        path += **name;
    }
    return path;
}

}  // namespace ovl::fs::fat
