// The ddrescue map given with an imported image: checked against the image before anything is
// written, imported into the journal as the image's unreadable regions, and read again when the
// capture resumes, so that every run stores zeros in exactly the regions the map marks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "capture/journal/capture_journal.h"
#include "capture/journal/source_map_regions.h"
#include "sources/bad_region.h"

namespace ovl::capture {

// Reads the map and returns its unfinished regions. Throws ToolError for a map that cannot be
// read or parsed, and "the ddrescue map covers N bytes but the image is M bytes; it is not the
// map for this image" for one whose blocks do not end at the image size.
std::vector<sources::BadRegion> loadSourceMap(const std::filesystem::path& mapPath, std::uint64_t imageSize);

// Adds the regions to the journal's read errors with the map's detail (the journal is not saved).
void importSourceMapRegions(CaptureJournal& journal, const std::vector<sources::BadRegion>& regions);

// On resume: reads the map the journal names again and checks it against the regions the journal
// holds from it. A map whose regions were never imported (the first run stopped before that, with
// nothing committed) is imported now and the journal saved. Throws ToolError when the map cannot
// be read or no longer matches, and when an older journal names a map without its path and holds
// no region from it. Does nothing for a capture without a map.
void reconcileSourceMapOnResume(const std::filesystem::path& archiveDir, CaptureJournal& journal,
                                std::uint64_t imageSize);

}  // namespace ovl::capture
