// The tables of "capture-state.toml" described once, key by key in the order they are written;
// the journal's writer walks them and its strict reader fills records from them (a key marked
// optional may be missing from a journal an earlier version wrote).
#pragma once

#include "capture/journal/capture_journal.h"
#include "core/toml_field_table.h"

namespace ovl::capture::journal_fields {

using core::toml::Field;
using core::toml::optionalKey;

// Together these let the field table treat the enum as text. On an unknown word parseCaptureState
// throws before the assignment, so j.state keeps its old value and the read ends there.
inline std::string stateName(const CaptureJournal& j) { return captureStateName(j.state); }
inline void setState(CaptureJournal& j, std::string_view word) { j.state = parseCaptureState(word); }

// These keys stand before the first table header, as the reader starts out in this table and has
// no header that leads back to it. None is optional: a journal without raw_committed is refused as
// "capture journal missing root.raw_committed". The state goes through Word because its member is
// an enum, not a text or a number.
inline const Field<CaptureJournal> kRoot[] = {
    {"schema_version", &CaptureJournal::schema_version},
    {"archive_id", &CaptureJournal::archive_id},
    {"created_utc", &CaptureJournal::created_utc},
    {"updated_utc", &CaptureJournal::updated_utc},
    {"machine", &CaptureJournal::machine},
    {"state", core::toml::Word<CaptureJournal>{stateName, setState}},
    {"state_detail", &CaptureJournal::state_detail},
    {"raw_committed", &CaptureJournal::raw_committed},
};

// The quoted names are the file format, while the members are free to be renamed. Changing a
// quoted name makes existing journals unreadable, since the old key becomes unknown and the new
// one is missing. A fingerprint that could not be taken is still written as an empty text, because
// its key is required.
inline const Field<CaptureSourceIdentity> kSource[] = {
    {"drive_number", &CaptureSourceIdentity::drive_number},
    {"device_path", &CaptureSourceIdentity::device_path},
    {"model", &CaptureSourceIdentity::model},
    {"serial", &CaptureSourceIdentity::serial},
    {"bus_type", &CaptureSourceIdentity::bus_type},
    {"size_bytes", &CaptureSourceIdentity::size_bytes},
    {"sector_size", &CaptureSourceIdentity::sector_size},
    {"first_sample_sha256", &CaptureSourceIdentity::first_sample_sha256},
    {"last_sample_sha256", &CaptureSourceIdentity::last_sample_sha256},
};

// The four optional keys sit among required ones, so last_pass and detail must be present even in
// a journal that lacks those four. A key added here later needs optionalKey too, or journals
// already on disk stop being readable.
inline const Field<CaptureRescueTotals> kRescue[] = {
    {"mode", &CaptureRescueTotals::mode},
    {"completed_passes", &CaptureRescueTotals::completed_passes},
    {"read_attempts", &CaptureRescueTotals::read_attempts},
    {"bytes_initially_unreadable", &CaptureRescueTotals::bytes_initially_unreadable},
    {"bytes_recovered", &CaptureRescueTotals::bytes_recovered},
    {"bytes_unrecoverable", &CaptureRescueTotals::bytes_unrecoverable},
    optionalKey("timeouts", &CaptureRescueTotals::timeouts),
    optionalKey("read_order", &CaptureRescueTotals::read_order),
    optionalKey("priority_cached_bytes", &CaptureRescueTotals::priority_cached_bytes),
    optionalKey("priority_failed_bytes", &CaptureRescueTotals::priority_failed_bytes),
    {"last_pass", &CaptureRescueTotals::last_pass},
    {"detail", &CaptureRescueTotals::detail},
};

// A new journal holds "pending" as effective_mode until a real mode is recorded, so a reader of
// this table must expect that word beside the mode names.
inline const Field<CaptureConsistencyRecord> kConsistency[] = {
    {"requested_mode", &CaptureConsistencyRecord::requested_mode},
    {"effective_mode", &CaptureConsistencyRecord::effective_mode},
    {"volumes_discovered", &CaptureConsistencyRecord::volumes_discovered},
    {"volumes_locked", &CaptureConsistencyRecord::volumes_locked},
    {"volumes_dismounted", &CaptureConsistencyRecord::volumes_dismounted},
    {"fully_consistent", &CaptureConsistencyRecord::fully_consistent},
    {"degraded", &CaptureConsistencyRecord::degraded},
    {"detail", &CaptureConsistencyRecord::detail},
};

// The keys are required whatever active says, so the table is present in full even when no chunk
// is being written.
inline const Field<CaptureTransaction> kTransaction[] = {
    {"active", &CaptureTransaction::active},
    {"sequence", &CaptureTransaction::sequence},
    {"raw_offset", &CaptureTransaction::raw_offset},
    {"intended_raw_bytes", &CaptureTransaction::intended_raw_bytes},
    {"partial_filename", &CaptureTransaction::partial_filename},
    {"final_filename", &CaptureTransaction::final_filename},
};

// Describes one [[read_errors]] entry. The reader makes a fresh key set per entry, so offset may
// recur from entry to entry but not within one.
inline const Field<CaptureReadError> kReadError[] = {
    {"offset", &CaptureReadError::offset},
    {"length", &CaptureReadError::length},
    {"attempts", &CaptureReadError::attempts},
    {"last_error", &CaptureReadError::last_error},
};

// The manifest's snapshot record under the journal's own keys and order.
inline const Field<archive::ManifestSnapshotRecord> kSnapshot[] = {
    {"volume", &archive::ManifestSnapshotRecord::volume},
    {"mount_points", &archive::ManifestSnapshotRecord::mount_paths},
    {"offset", &archive::ManifestSnapshotRecord::offset},
    {"length", &archive::ManifestSnapshotRecord::length},
    {"source", &archive::ManifestSnapshotRecord::source},
    {"taken_utc", &archive::ManifestSnapshotRecord::taken_utc},
    {"from_raw_offset", &archive::ManifestSnapshotRecord::from_raw_offset},
    {"bitlocker", &archive::ManifestSnapshotRecord::bitlocker},
    {"detail", &archive::ManifestSnapshotRecord::detail},
};

// Describes one [[provenance_files]] entry; an entry lacking any of the three keys ends the read
// instead of being dropped.
inline const Field<CaptureProvenanceFile> kProvenanceFile[] = {
    {"path", &CaptureProvenanceFile::path},
    {"size", &CaptureProvenanceFile::size},
    {"sha256", &CaptureProvenanceFile::sha256},
};

}  // namespace ovl::capture::journal_fields
