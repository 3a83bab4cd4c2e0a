/*
 * Gathers what a finished capture knows into one archive manifest. Settings, source identity,
 * image size and rescue totals come from the journal, while the raw image hash and the guarded
 * volumes come from the imaging outcome. The source image, drive health and signature are filled
 * only when their input is present, and otherwise stay as the manifest's own defaults leave them.
 */
#include "capture/manifest_record.h"

#include "archive/certificate_fingerprint.h"
#include "core/identity.h"

namespace ovl::capture {

// The dismounted flag is tested first because it gives the stronger word: with both flags set,
// testing locked first would report only "locked".
std::string volumeGuardResult(const sources::SourceVolume& volume) {
    if (volume.dismounted) return "locked-and-dismounted";
    if (volume.locked) return "locked";
    return "not-guarded";
}

archive::ArchiveManifest buildManifestRecord(const CaptureJournal& journal, const ImagingOutcome& outcome,
                                             const std::string& healthFileHash,
                                             const std::optional<sources::DriveHealthEvidence>& health,
                                             const std::string& signerFingerprint) {
    archive::ArchiveManifest m;
    const CaptureJournalOptions& o = journal.options;
    m.tool = {"ostrandvale-cli", OVL_VERSION};
    m.capture = {journal.created_utc, journal.machine, o.label, journal.archive_id};
    m.host.os = core::osVersionText();

    archive::ManifestSourceDrive& d = m.source_drive;
    d.physical_drive_number = journal.source.drive_number;
    d.model = journal.source.model;
    d.serial = journal.source.serial;
    d.bus_type = journal.source.bus_type;
    d.size_bytes = journal.source.size_bytes;
    d.sector_size = journal.source.sector_size;
    // Without a source image the source kind stays at its default, so a non-empty path is what
    // marks the source as an image file.
    if (!o.source_image.empty()) {
        d.source_kind = "image-file";
        m.source_image = {o.source_image, o.source_image_format, o.source_map};
    }

    m.format.compression = o.compression;
    m.format.compression_level = o.compression_level;
    m.format.compression_workers = o.compression_workers;
    m.format.compression_long_distance = o.compression_long_distance;
    m.format.frame_span_bytes = o.frame_span_bytes;
    m.format.chunk_size = o.chunk_size;
    m.format.image_base_name = o.image_base_name;

    m.integrity.raw_image_size = journal.raw_committed;
    m.integrity.raw_image_sha256 = outcome.raw_image_sha256;
    m.par2.redundancy_percent = o.par2_redundancy_percent;
    // The journal records the choice to skip, the manifest the opposite. The percentage is written
    // either way, so a skipped set can show 100 percent with generated false.
    m.par2.generated = !o.skip_par2;
    m.chunks = journal.chunks;

    m.notes.text = o.notes;
    m.provenance = o.provenance;

    m.capture_consistency.requested = journal.consistency.requested_mode;
    m.capture_consistency.result = journal.consistency.effective_mode;
    for (const sources::SourceVolume& volume : outcome.guard.volumes) {
        std::string paths;
        // Two mount paths "C:\" and "D:\" become "C:\; D:\". A volume with no mount path is still
        // listed, with an empty string.
        for (const std::string& path : volume.mountPaths) {
            if (!paths.empty()) paths += "; ";
            paths += path;
        }
        m.capture_consistency.volumes.push_back({volume.volume, paths, volumeGuardResult(volume), volume.detail});
    }
    m.capture_consistency.snapshots = journal.snapshots;

    const CaptureRescueTotals& r = journal.rescue;
    m.rescue.mode = r.mode;
    m.rescue.read_order = r.read_order;
    m.rescue.priority_cached_bytes = r.priority_cached_bytes;
    m.rescue.priority_failed_bytes = r.priority_failed_bytes;
    m.rescue.passes = r.completed_passes;
    m.rescue.recovered_bytes = r.bytes_recovered;
    m.rescue.final_bad_bytes = r.bytes_unrecoverable;
    m.rescue.timeouts = r.timeouts;

    for (const CaptureReadError& e : journal.read_errors) m.read_errors.push_back({e.offset, e.length});

    // The health file's hash is used only under this test, so its value does not matter when no
    // evidence is given.
    if (health) {
        m.source_health = {"drive-health.toml", healthFileHash, sources::assessmentCodeName(health->assessment.code)};
    }
    if (!signerFingerprint.empty()) {
        m.signature = {"cms-detached-v1", "manifest.toml.p7s", archive::normalizeFingerprint(signerFingerprint)};
    }
    return m;
}

}  // namespace ovl::capture
