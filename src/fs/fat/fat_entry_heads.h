// Where the entries of a FAT volume start, gathered by one walk of its whole tree before any file
// is judged, so that a chain running into another entry's start is found however its own file was
// reached. Two bits per cluster of the volume, whatever the names, paths or depth of its tree.
// Which entries start at a cluster is asked only where a chain can meet one (damage), and is
// gathered then for those clusters alone.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace ovl::fs::fat {

class FatEntryHeads {
public:
    FatEntryHeads() = default;
    // Clusters 0 to `clusterSlots` - 1 (the cluster count + 2).
    explicit FatEntryHeads(std::uint64_t clusterSlots);

    // Notes an entry whose first cluster is `cluster`. 0 is no cluster; a number past the volume
    // names none a chain can reach.
    void add(std::uint64_t cluster);
    bool startsAt(std::uint64_t cluster) const { return cluster < once_.size() && once_[cluster]; }
    // Two entries or more start at `cluster`.
    bool startsTwiceAt(std::uint64_t cluster) const { return cluster < twice_.size() && twice_[cluster]; }

private:
    std::vector<bool> once_;
    std::vector<bool> twice_;
};

// The paths of the first two entries, in the walk's order, that start at each of some clusters.
class FatEntryOwners {
public:
    struct Starts {
        std::string first;
        std::string second;  // empty: no second entry starts there
    };

    void add(std::uint32_t cluster, std::string path);
    // Empty paths where no entry was noted.
    const Starts& startsAt(std::uint32_t cluster) const;

private:
    std::unordered_map<std::uint32_t, Starts> starts_;
};

}  // namespace ovl::fs::fat
