#include "capture/rescue/source_map.h"

#include <algorithm>
#include <string>

#include "base/tool_error.h"
#include "capture/rescue/rescue_map.h"
#include "capture/run/capture_checkpoints.h"
#include "core/log.h"
#include "core/paths.h"

namespace ovl::capture {

std::vector<sources::BadRegion> loadSourceMap(const std::filesystem::path& mapPath, std::uint64_t imageSize) {
    const RescueMap map = readRescueMap(mapPath);
    const std::uint64_t coverage = mapCoverageEnd(map);
    if (coverage != imageSize) {
        throw ToolError("the ddrescue map covers " + std::to_string(coverage) + " bytes but the image is " +
                        std::to_string(imageSize) + " bytes; it is not the map for this image");
    }
    return unfinishedRegions(map);
}

void importSourceMapRegions(CaptureJournal& journal, const std::vector<sources::BadRegion>& regions) {
    for (const sources::BadRegion& region : regions) journal.addReadError(region, 0, kSourceMapRegionDetail);
}

void reconcileSourceMapOnResume(const std::filesystem::path& archiveDir, CaptureJournal& journal,
                                std::uint64_t imageSize) {
    const CaptureJournalOptions& o = journal.options;
    if (o.source_map.empty()) return;
    const std::vector<sources::BadRegion> recorded = sourceMapRegions(journal);
    const bool nothingCommitted = journal.chunks.empty() && journal.raw_committed == 0;
    if (o.source_map_path.empty()) {
        // Journals of earlier versions name the map without its folder. Their regions were imported
        // when the capture started, unless that run stopped at the map: then nothing was committed
        // either, and a fresh start loses nothing.
        if (!recorded.empty() || !nothingCommitted) return;
        throw ToolError("this capture names the ddrescue map " + o.source_map +
                        " but its journal does not say where the map is, and none of its unreadable regions were "
                        "imported. Start a new archive of the image with --map instead of resuming this one.");
    }
    const std::filesystem::path mapPath = core::pathFromUtf8(o.source_map_path);
    std::vector<sources::BadRegion> regions;
    try {
        regions = loadSourceMap(mapPath, imageSize);
    } catch (const ToolError& e) {
        throw ToolError("cannot resume without the ddrescue map this capture started with (" + std::string(e.what()) +
                        "). Put the map back at " + core::pathToUtf8(mapPath) + " and resume again.");
    }
    const auto listed = [&journal](const sources::BadRegion& region) {
        for (const CaptureReadError& e : journal.read_errors) {
            if (e.offset == region.offset && e.length == region.length) return true;
        }
        return false;
    };
    const auto inMap = [&regions](const sources::BadRegion& region) {
        for (const sources::BadRegion& r : regions) {
            if (r == region) return true;
        }
        return false;
    };
    // A map region may already be listed for another reason (a container's own error list).
    if (std::all_of(regions.begin(), regions.end(), listed) && std::all_of(recorded.begin(), recorded.end(), inMap)) {
        return;
    }
    if (recorded.empty() && nothingCommitted) {
        importSourceMapRegions(journal, regions);
        updateJournalState(archiveDir, journal, CaptureState::Capturing, "ddrescue map imported");
        core::logInfo("Imported " + std::to_string(regions.size()) + " unreadable region(s) from " +
                      core::pathToUtf8(mapPath));
        return;
    }
    throw ToolError("the ddrescue map " + core::pathToUtf8(mapPath) +
                    " no longer marks the regions that this capture imported from it; put back the map the capture "
                    "started with and resume again");
}

}  // namespace ovl::capture
