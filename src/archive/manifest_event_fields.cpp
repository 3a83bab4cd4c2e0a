#include "archive/manifest_event_fields.h"

#include "archive/provenance_fields.h"
#include "core/porcelain.h"

namespace ovl {

void appendManifestEventFields(std::string& e, const ArchiveManifest& m, const ManifestEventFacts& facts,
                               ManifestEventDetail detail) {
    const bool full = detail == ManifestEventDetail::full;
    appendStringField(e, "tool", m.tool.name);
    appendStringField(e, "version", m.tool.version);
    appendStringField(e, "capture_utc", m.capture.date_utc);
    appendStringField(e, "archive_id", facts.archiveId);
    appendStringField(e, "capture_id", m.capture.archive_id);
    provenance_fields::appendEventFields(e, m.provenance);
    if (full) {
        appendStringField(e, "hostname", m.capture.machine);
        appendStringField(e, "label", m.capture.label);
        appendStringField(e, "notes", m.notes.text);
        appendStringField(e, "host_os", m.host.os);
    }
    appendIntField(e, "drive_number", m.source_drive.physical_drive_number);
    appendStringField(e, "drive_model", m.source_drive.model);
    if (full) appendStringField(e, "drive_serial", m.source_drive.serial);
    appendStringField(e, "drive_bus", m.source_drive.bus_type);
    appendStringField(e, "source_kind", m.source_drive.source_kind);
    appendStringField(e, "source_image", m.source_image.path);
    appendUnsignedField(e, "drive_size_bytes", m.source_drive.size_bytes);
    appendUnsignedField(e, "raw_image_size", m.integrity.raw_image_size);
    if (full) appendUnsignedField(e, "compressed_size", facts.compressedSize);
    appendUnsignedField(e, "chunks", m.chunks.size());
    if (full) appendIntField(e, "par2_redundancy_percent", m.par2.redundancy_percent);
    appendUnsignedField(e, "read_errors", m.read_errors.size());
    appendUnsignedField(e, "read_error_bytes", facts.readErrorBytes);
    appendUnsignedField(e, "affected_files", m.affected_files.size());
    appendBoolField(e, "files_index", facts.filesIndex);
    appendBoolField(e, "skipped_report", facts.skippedReport);
    appendStringField(e, "consistency", m.capture_consistency.result);
    appendStringField(e, "rescue_mode", m.rescue.mode);
    appendStringField(e, "read_order", m.rescue.read_order);
    appendUnsignedField(e, "priority_cached_bytes", m.rescue.priority_cached_bytes);
    appendUnsignedField(e, "priority_failed_bytes", m.rescue.priority_failed_bytes);
    if (full) appendUnsignedField(e, "rescue_passes", m.rescue.passes);
    appendUnsignedField(e, "rescue_recovered_bytes", m.rescue.recovered_bytes);
    if (full) appendUnsignedField(e, "rescue_final_bad_bytes", m.rescue.final_bad_bytes);
    appendStringField(e, "source_health", m.source_health.assessment);
    appendBoolField(e, "signature_declared", facts.signatureDeclared);
}

}  // namespace ovl
