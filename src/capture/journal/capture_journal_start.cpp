/*
 * Fills the journal of a capture that is about to start, in memory only. The source identity is
 * taken first, because the image options are then copied from it, and the rescue and consistency
 * tables in turn repeat words already settled in the options.
 */
#include "capture/journal/capture_journal_start.h"

#include <algorithm>

#include "capture/options/capture_option_table.h"
#include "capture/options/compression_settings.h"
#include "capture/options/rescue_mode.h"
#include "core/identity.h"
#include "core/paths.h"
#include "core/time_text.h"

namespace ovl::capture {

CaptureJournal initializeCaptureJournal(const ArchiveOptions& options, const sources::DriveInfo& drive) {
    CaptureJournal j;
    j.archive_id = makeUuidText();
    j.created_utc = core::utcTimestampNow();
    // Copied instead of asking the clock twice, so a new journal has equal times.
    j.updated_utc = j.created_utc;
    j.machine = core::hostName();
    j.state = CaptureState::Initializing;
    j.state_detail = "capture initialized";
    j.source = captureSourceIdentity(drive);

    CaptureJournalOptions& o = j.options;
    capture_options::copyIntoJournal(options, o);
    resolveCompressionSettings(options, o);
    // The clamp comes before the cast: -1 becomes 0, where a bare cast would give 4294967295.
    o.max_consecutive_block_failures = static_cast<std::uint32_t>(std::max(options.max_consecutive_block_failures, 0));
    o.rescue_mode = rescueModeName(options.rescue_mode);
    o.consistency_mode = sources::consistencyModeName(options.consistency_mode);
    if (!options.source_image.empty()) {
        o.source_image = j.source.device_path;  // the image's absolute path
        o.source_image_format = imageContainerFormat(drive);
        if (!options.source_map.empty()) {
            o.source_map = core::pathToUtf8(options.source_map.filename());
            o.source_map_path = core::pathToUtf8(core::absolutePathOrGiven(options.source_map));
        }
    }

    // Made absolute so that a resume started from another working folder still finds the same
    // place.
    if (!options.provenance_dir.empty())
        o.provenance_copy_pending = core::pathToUtf8(core::absolutePathOrGiven(options.provenance_dir));

    // Must follow the option assignments above, since it copies their words.
    j.rescue.mode = o.rescue_mode;
    j.consistency.requested_mode = o.consistency_mode;
    j.consistency.effective_mode = "pending";
    return j;
}

}  // namespace ovl::capture
