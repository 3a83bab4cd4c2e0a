/*
 * Keeps the journal's list of read errors free of repeats and supplies its path and fresh
 * identifiers.
 */
#include "capture/journal/capture_journal.h"

#include <algorithm>

#include "core/identity.h"
#include "core/porcelain.h"

namespace ovl::capture {

void CaptureJournal::addReadError(const sources::BadRegion& region, std::uint32_t attempts,
                                  std::string_view lastError) {
    // Offset and length must both match, so overlapping regions stay separate entries; a repeat
    // keeps the first attempts and error text.
    const bool listed = std::any_of(read_errors.begin(), read_errors.end(), [&](const auto& e) {
        return e.offset == region.offset && e.length == region.length;
    });
    if (listed) return;
    read_errors.push_back({region.offset, region.length, attempts, std::string(lastError)});
    // Sent after the push, so the first entry reports a count of 1.
    core::emitReadError(region.offset, region.length, read_errors.size());
}

std::filesystem::path captureJournalPath(const std::filesystem::path& archiveDir) {
    return archiveDir / kCaptureJournalFileName;
}

std::string makeUuidText() { return core::newUuidText(); }

}  // namespace ovl::capture
