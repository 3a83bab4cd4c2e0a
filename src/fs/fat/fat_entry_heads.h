// Where the entries of a FAT volume start, gathered by one walk of its whole tree before any file
// is judged, so that a chain running into another entry's start is found however its own file was
// reached. Two bits per cluster of the volume, whatever the names, paths or depth of its tree.
// Which entries start at a cluster is asked only where a chain can meet one (damage), and is
// gathered then for those clusters alone.
#pragma once

#include <cstdint>
#include <optional>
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

// Where the first two entries, in the walk's order, that start at each of some clusters stand:
// the folder holding each (the tag the walk gave it) and its place among that folder's entries.
// Their paths are read again from those folders when they are asked for, so that what is kept
// grows with the entries, never with their names or the depth of their folders.
class FatEntryOwners {
public:
    struct Place {
        std::uint32_t folder = 0;   // the tag of the folder that holds the entry (the root's is 0)
        std::uint32_t ordinal = 0;  // the entry's place among that folder's entries
    };
    struct Places {
        Place first;
        std::optional<Place> second;  // none: no second entry starts there
    };

    void add(std::uint32_t cluster, Place place);
    // nullptr where no entry was noted.
    const Places* placesAt(std::uint32_t cluster) const;

private:
    std::unordered_map<std::uint32_t, Places> places_;
};

}  // namespace ovl::fs::fat
