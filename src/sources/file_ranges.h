// Byte ranges that the structures of a container occupy in its file, and the test that no two
// of them overlap (ranges that merely touch are fine).
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace ovl::sources {

struct FileRange {
    std::uint64_t begin = 0;
    std::uint64_t end = 0;  // exclusive
};

// Sorts the ranges by start (then end) and reports whether any starts before the previous
// one ends.
inline bool rangesOverlap(std::vector<FileRange>& ranges) {
    std::sort(ranges.begin(), ranges.end(), [](const FileRange& a, const FileRange& b) {
        return a.begin != b.begin ? a.begin < b.begin : a.end < b.end;
    });
    for (std::size_t i = 1; i < ranges.size(); ++i) {
        if (ranges[i].begin < ranges[i - 1].end) return true;
    }
    return false;
}

}  // namespace ovl::sources
