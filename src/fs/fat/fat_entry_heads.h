// The first cluster of every entry of a FAT volume, gathered by one walk of its whole tree, so
// that a chain running into another entry's start is found however its own file was reached.
// Paths are kept as a tree of names: a deep tree costs each name once.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace ovl::fs::fat {

// The most entries the walk gathers, so that a hostile volume cannot make it hold more.
inline constexpr std::size_t kMaxVolumeEntries = 1000000;

class FatEntryHeads {
public:
    // An entry of the tree; the root is node 0.
    using Node = std::uint32_t;
    static constexpr Node kRoot = 0;

    FatEntryHeads();

    // Adds entry `name` of directory `parent`, which starts at `firstCluster` (0: no cluster).
    Node add(Node parent, std::string name, std::uint32_t firstCluster);
    // Entries added so far, the root aside.
    std::size_t entryCount() const { return nodes_.size() - 1; }

    // The paths of the first two entries that start at `cluster`; empty where there are none.
    struct Starts {
        std::string first;
        std::string second;
    };
    Starts startsAt(std::uint32_t cluster) const;

private:
    std::string pathOf(Node node) const;

    struct Entry {
        Node parent = kRoot;
        std::string name;
    };
    std::vector<Entry> nodes_;
    struct Owners {
        Node first = kRoot;
        Node second = kRoot;  // kRoot: no second entry starts there
    };
    std::unordered_map<std::uint32_t, Owners> owners_;
};

}  // namespace ovl::fs::fat
