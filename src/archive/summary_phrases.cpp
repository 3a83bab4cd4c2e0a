#include "archive/summary_phrases.h"

#include "archive/provenance_fields.h"
#include "core/text.h"

namespace ovl::archive {

std::string valueOrNotRecorded(std::string_view value) {
    return value.empty() ? std::string("(not recorded)") : std::string(value);
}

std::string inUsePeriodText(const ArchiveManifest& manifest) {
    const std::string& from = manifest.provenance.in_use_from;
    const std::string& to = manifest.provenance.in_use_to;
    if (!from.empty() && !to.empty()) return "from " + from + " to " + to;
    if (!from.empty()) return "from " + from;
    if (!to.empty()) return "until " + to;
    return {};
}

std::string par2StatusText(const ArchiveManifest& manifest) {
    if (!manifest.par2.generated) {
        return "not recorded by the capture (an older archive; look for recovery/ or .par2 files)";
    }
    if (*manifest.par2.generated) {
        return "generated at " + std::to_string(manifest.par2.redundancy_percent) + "% redundancy";
    }
    return "not generated (the capture skipped it)";
}

std::string describeUnreadableRegions(const ArchiveManifest& manifest) {
    const auto& regions = manifest.read_errors;
    if (regions.empty()) return "None: every sector of the drive was read.";
    std::uint64_t total = 0;
    for (const sources::BadRegion& region : regions) total += region.length;
    return std::to_string(regions.size()) + " region" + (regions.size() == 1 ? "" : "s") + ", " +
           core::formatByteSize(total) + " (" + std::to_string(total) +
           " bytes) in all, archived as zeros and listed in manifest.toml.";
}

bool rescueShown(const ArchiveManifest& manifest) {
    const std::string& mode = manifest.rescue.mode;
    return !mode.empty() && mode != "none" && mode != "off";
}

bool madeFromImageFile(const ArchiveManifest& manifest) { return manifest.source_drive.source_kind == "image-file"; }

bool hasProvenance(const ArchiveManifest& manifest) { return provenance_fields::anySet(manifest.provenance); }

std::string pieceCountText(std::uint64_t count) { return std::to_string(count) + (count == 1 ? " piece" : " pieces"); }

}  // namespace ovl::archive
