// What one file extraction will write, decided before anything is created: the selected entry
// and everything below it in depth-first pre-order (each entry, its named streams, then a
// directory's contents), with the bytes they need. The plan keeps counts, not the records: a
// volume of deep paths would otherwise hold a full path per entry. The records are read again,
// one directory's listing at a time, when they are written.
#pragma once

#include <cstdint>
#include <functional>
#include <set>

#include "fs/filesystem_reader.h"
#include "fs/image_file.h"

namespace ovl::files {

inline constexpr std::uint32_t kMaxExtractionDepth = 64;
inline constexpr std::size_t kMaxExtractionEntries = 100000;

struct ExtractionPlan {
    explicit ExtractionPlan(fs::FilesystemReader& r) : reader(r) {}

    fs::FilesystemReader& reader;
    std::size_t entries = 0;                     // planned records; the root itself is never one
    bool anyStream = false;                      // a named stream is among them
    std::uint64_t plannedBytes = 0;              // sizes of every planned file and stream
    std::set<std::uint64_t> plannedDirectories;  // identities, to refuse aliased trees
};

// Counts `entry` (unless it is the root), its named streams and, for a directory, everything
// below it. Throws "extraction exceeds its depth or entry limit", "extraction exceeds its entry
// limit", "invalid or unsupported named stream", "extraction size overflow", "aliased or cyclic
// directory tree", an unsupported entry's path + ": " + reason, and the reader's own errors.
void planExtraction(ExtractionPlan& plan, const fs::ImageFile& entry, std::uint32_t depth);

// Hands `visit` each record planExtraction counted below `selected`, in plan order, reading
// each directory again as the walk reaches it (through forEachEntryAgain: the plan's reads are
// not counted against the reader's limits twice); only the directories on the way to the record
// are held. The walk keeps the plan's checks, so a reader that lists differently the second time
// still cannot lead it past the plan's limits. `visit`'s own errors pass through.
void forEachPlannedRecord(fs::FilesystemReader& reader, const fs::ImageFile& selected,
                          const std::function<void(const fs::ImageFile&)>& visit);

}  // namespace ovl::files
