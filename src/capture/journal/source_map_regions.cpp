/*
 * Filters the journal's read errors down to map regions, requiring both zero attempts and an exact
 * match of the detail text.
 */
#include "capture/journal/source_map_regions.h"

namespace ovl::capture {

std::vector<sources::BadRegion> sourceMapRegions(const CaptureJournal& journal) {
    std::vector<sources::BadRegion> regions;
    for (const CaptureReadError& e : journal.read_errors) {
        if (e.attempts == 0 && e.last_error == kSourceMapRegionDetail) regions.push_back({e.offset, e.length});
    }
    return regions;
}

}  // namespace ovl::capture
