/*
 * Builds a new capture's journal in memory: identity and timestamps first, then the options, then
 * the rescue and consistency sections. Defaults are resolved here, so the journal holds the
 * compression settings in use rather than the zeros that ask for a default. The later sections
 * copy words already placed in the options, so the order of the steps matters. The function saves
 * nothing itself; the caller gets the journal by value.
 */
#include "capture/capture_journal_start.h"

#include <algorithm>

#include "capture/rescue_mode.h"
#include "capture/zstd_encoder.h"
#include "core/identity.h"
#include "core/paths.h"
#include "core/time_text.h"

namespace ovl {

CaptureJournal initializeCaptureJournal(const ArchiveOptions& options, const DriveInfo& drive) {
    CaptureJournal j;
    j.archive_id = makeUuidText();
    j.created_utc = utcTimestampNow();
    j.updated_utc = j.created_utc;
    j.machine = hostName();
    j.state = CaptureState::Initializing;
    j.state_detail = "capture initialized";
    j.source = captureSourceIdentity(drive);

    CaptureJournalOptions& o = j.options;
    // Zero asks for the default: 0 is recorded as 12, while 3 stays 3.
    o.compression_level = options.zstd_level != 0 ? options.zstd_level : 12;
    o.compression_workers = options.zstd_threads != 0 ? options.zstd_threads : defaultCompressionWorkers();
    o.compression_long_distance = options.zstd_long != LongMatchingMode::Off;
    o.frame_span_bytes = options.frame_span_bytes;
    o.chunk_size = options.chunk_size;
    o.par2_redundancy_percent = options.par2_redundancy_percent;
    o.skip_par2 = options.skip_par2;
    o.skip_verify = options.skip_verify;
    o.allow_system_drive = options.allow_system_drive;
    o.skip_drive_health = options.skip_drive_health;
    o.signer_fingerprint = options.signer_fingerprint;
    o.allocation_priority = options.allocation_priority;
    // Clamped before the cast: -1 becomes 0, where a bare cast would give 4294967295.
    o.max_consecutive_block_failures = static_cast<std::uint32_t>(std::max(options.max_consecutive_block_failures, 0));
    o.snapshot_unlocked_bitlocker = options.snapshot_unlocked_bitlocker;
    o.rescue_mode = rescueModeName(options.rescue_mode);
    o.consistency_mode = consistencyModeName(options.consistency_mode);
    o.label = options.label;
    o.notes = options.notes;
    o.provenance_owner = options.provenance_owner;
    o.provenance_computer = options.provenance_computer;
    o.provenance_in_use_from = options.provenance_in_use_from;
    o.provenance_in_use_to = options.provenance_in_use_to;
    o.provenance_why_archived = options.provenance_why_archived;
    o.provenance_contents_summary = options.provenance_contents_summary;
    // A map is recorded only together with an image; without one, source_map is ignored.
    if (!options.source_image.empty()) {
        o.source_image = j.source.device_path;  // the image's absolute path
        o.source_image_format = imageContainerFormat(drive);
        if (!options.source_map.empty()) {
            o.source_map = pathToUtf8(options.source_map.filename());
            o.source_map_path = pathToUtf8(absolutePathOrGiven(options.source_map));
        }
    }

    j.rescue.mode = o.rescue_mode;
    j.consistency.requested_mode = o.consistency_mode;
    // A placeholder: takeSnapshots, for one, replaces it with snapshot or live.
    j.consistency.effective_mode = "pending";
    return j;
}

}  // namespace ovl
