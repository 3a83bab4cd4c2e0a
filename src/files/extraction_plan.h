// What one file extraction will write, decided before anything is created: the selected entry
// and everything below it in depth-first pre-order (each entry, its named streams, then a
// directory's contents), with the bytes they need.
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "fs/filesystem_reader.h"
#include "fs/image_file.h"

namespace ovl::files {

inline constexpr std::uint32_t kMaxExtractionDepth = 64;
inline constexpr std::size_t kMaxExtractionEntries = 100000;

struct ExtractionPlan {
    explicit ExtractionPlan(fs::FilesystemReader& r) : reader(r) {}

    fs::FilesystemReader& reader;
    std::vector<fs::ImageFile> entries;          // plan order; the root itself is never one
    std::uint64_t plannedBytes = 0;              // sizes of every planned file and stream
    std::set<std::uint64_t> plannedDirectories;  // identities, to refuse aliased trees
};

// Appends `entry` (unless it is the root), its named streams and, for a directory, everything
// below it. Throws "extraction exceeds its depth or entry limit", "extraction exceeds its entry
// limit", "invalid or unsupported named stream", "extraction size overflow", "aliased or cyclic
// directory tree", an unsupported entry's path + ": " + reason, and the reader's own errors.
void planExtraction(ExtractionPlan& plan, const fs::ImageFile& entry, std::uint32_t depth);

}  // namespace ovl::files
