// The regions that the ddrescue map given with an imported image marks unreadable, as the
// journal holds them: read errors with a detail of their own, never read (no attempts). A journal
// of an earlier version names its map without its path; these regions show that its capture had
// one.
#pragma once

#include <vector>

#include "capture/journal/capture_journal.h"
#include "sources/bad_region.h"

namespace ovl::capture {

// The journal detail of a region imported from the map; it marks those regions for every run.
inline constexpr const char* kSourceMapRegionDetail =
    "unreadable in the rescue that made this image (from its ddrescue map)";

// The regions of the journal's read errors that came from the map, in journal order.
std::vector<sources::BadRegion> sourceMapRegions(const CaptureJournal& journal);

}  // namespace ovl::capture
