/*
 * Flattens a manifest and the caller's facts into named fields at the end of an event string. It
 * is one straight run of append calls, so the order of the statements is the order of the output.
 * The detail level leaves fields out of that run but does not move the others.
 */
#include "archive/manifest_event_fields.h"

#include "archive/provenance_fields.h"
#include "core/porcelain.h"

namespace ovl::archive {

void appendManifestEventFields(std::string& e, const ArchiveManifest& m, const ManifestEventFacts& facts,
                               ManifestEventDetail detail) {
    // A full event has nine fields more than a summary, slotted in between the others, so a
    // field's position differs between the two and only its name identifies it.
    const bool full = detail == ManifestEventDetail::full;
    core::appendStringField(e, "tool", m.tool.name);
    core::appendStringField(e, "version", m.tool.version);
    core::appendStringField(e, "capture_utc", m.capture.date_utc);
    // The names cross here: the manifest's own archive_id goes out as "capture_id", while
    // "archive_id" carries the ID the caller put in facts.
    core::appendStringField(e, "archive_id", facts.archiveId);
    core::appendStringField(e, "capture_id", m.capture.archive_id);
    provenance_fields::appendEventFields(e, m.provenance);
    if (full) {
        // The host name comes from the capture record; the host record supplies only the operating
        // system.
        core::appendStringField(e, "hostname", m.capture.machine);
        core::appendStringField(e, "label", m.capture.label);
        core::appendStringField(e, "notes", m.notes.text);
        core::appendStringField(e, "host_os", m.host.os);
    }
    core::appendIntField(e, "drive_number", m.source_drive.physical_drive_number);
    core::appendStringField(e, "drive_model", m.source_drive.model);
    if (full) core::appendStringField(e, "drive_serial", m.source_drive.serial);
    core::appendStringField(e, "drive_bus", m.source_drive.bus_type);
    core::appendStringField(e, "source_kind", m.source_drive.source_kind);
    core::appendStringField(e, "source_image", m.source_image.path);
    core::appendUnsignedField(e, "drive_size_bytes", m.source_drive.size_bytes);
    core::appendUnsignedField(e, "raw_image_size", m.integrity.raw_image_size);
    if (full) core::appendUnsignedField(e, "compressed_size", facts.compressedSize);
    // Lists go out as their lengths; the entries themselves are not in the event.
    core::appendUnsignedField(e, "chunks", m.chunks.size());
    if (full) core::appendIntField(e, "par2_redundancy_percent", m.par2.redundancy_percent);
    core::appendUnsignedField(e, "read_errors", m.read_errors.size());
    // The byte figure is the caller's and is not summed here, so it must be worked out from the
    // same read_errors list that the count before it describes.
    core::appendUnsignedField(e, "read_error_bytes", facts.readErrorBytes);
    core::appendUnsignedField(e, "affected_files", m.affected_files.size());
    core::appendBoolField(e, "files_index", facts.filesIndex);
    core::appendBoolField(e, "skipped_report", facts.skippedReport);
    core::appendStringField(e, "consistency", m.capture_consistency.result);
    core::appendStringField(e, "rescue_mode", m.rescue.mode);
    core::appendStringField(e, "read_order", m.rescue.read_order);
    core::appendUnsignedField(e, "priority_cached_bytes", m.rescue.priority_cached_bytes);
    core::appendUnsignedField(e, "priority_failed_bytes", m.rescue.priority_failed_bytes);
    if (full) core::appendUnsignedField(e, "rescue_passes", m.rescue.passes);
    core::appendUnsignedField(e, "rescue_recovered_bytes", m.rescue.recovered_bytes);
    if (full) core::appendUnsignedField(e, "rescue_final_bad_bytes", m.rescue.final_bad_bytes);
    core::appendStringField(e, "source_health", m.source_health.assessment);
    // Taken from facts without a look at m.signature, so the caller decides what counts as
    // declared.
    core::appendBoolField(e, "signature_declared", facts.signatureDeclared);
}

}  // namespace ovl::archive
