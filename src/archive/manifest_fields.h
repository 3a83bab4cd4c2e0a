// The tables of "manifest.toml" described once, key by key in the order the writer puts them;
// the writer walks these descriptions and the reader fills records from them. Tables whose
// presence depends on the whole record, and lines no reader needs, stay with the writer.
#pragma once

#include "archive/archive_manifest.h"
#include "archive/provenance_fields.h"
#include "core/toml_field_table.h"

namespace ovl::archive::manifest_fields {

using core::toml::Field;

// An entry pairs a key in the file with the member that holds it. If a key is renamed, the reader
// skips the old one in manifests already written and leaves the member at its default, without an
// error.
inline const Field<ManifestTool> kTool[] = {{"name", &ManifestTool::name}, {"version", &ManifestTool::version}};

// An empty archive_id or label leaves no line, so the file does not tell "not given" from "given
// as empty".
inline const Field<ManifestCapture> kCapture[] = {
    {"date_utc", &ManifestCapture::date_utc},
    {"machine", &ManifestCapture::machine},
    core::toml::unlessEmpty("archive_id", &ManifestCapture::archive_id),
    core::toml::unlessEmpty("label", &ManifestCapture::label),
};

// The writer puts the machine's name first, from [capture].
inline const Field<ManifestHost> kHost[] = {{"os", &ManifestHost::os}};

// Only the keys of [capture_consistency] itself; its volumes and snapshots are repeated tables,
// described by the next two arrays.
inline const Field<ManifestCaptureConsistency> kConsistency[] = {
    {"requested", &ManifestCaptureConsistency::requested},
    {"result", &ManifestCaptureConsistency::result},
};

// One [[capture_consistency.volumes]] entry. The reader starts a new record at each such header,
// so a key missing here falls to its default and not to the value of the entry before.
inline const Field<ManifestVolumeRecord> kVolume[] = {
    {"volume", &ManifestVolumeRecord::volume},
    {"mount_paths", &ManifestVolumeRecord::mount_paths},
    {"result", &ManifestVolumeRecord::result},
    core::toml::unlessEmpty("detail", &ManifestVolumeRecord::detail),
};

// One [[capture_consistency.snapshots]] entry. The three numbers have no write condition, so a
// zero offset still gets its line, whereas an empty taken_utc or detail does not.
inline const Field<ManifestSnapshotRecord> kSnapshot[] = {
    {"volume", &ManifestSnapshotRecord::volume},
    {"mount_paths", &ManifestSnapshotRecord::mount_paths},
    {"offset", &ManifestSnapshotRecord::offset},
    {"length", &ManifestSnapshotRecord::length},
    {"source", &ManifestSnapshotRecord::source},
    core::toml::unlessEmpty("taken_utc", &ManifestSnapshotRecord::taken_utc),
    {"from_raw_offset", &ManifestSnapshotRecord::from_raw_offset},
    {"bitlocker", &ManifestSnapshotRecord::bitlocker},
    core::toml::unlessEmpty("detail", &ManifestSnapshotRecord::detail),
};

// Ties both priority counters to read_order and not to their own values: with an order set, a
// count of 0 is still written; without one, both lines are left out whatever they hold.
inline bool hasReadOrder(const ManifestRescue& r) { return !r.read_order.empty(); }

// The three conditional lines stand together, so a rescue without a read order goes from mode
// straight to passes.
inline const Field<ManifestRescue> kRescue[] = {
    {"mode", &ManifestRescue::mode},
    core::toml::unlessEmpty("read_order", &ManifestRescue::read_order),
    core::toml::writtenWhen("priority_cached_bytes", &ManifestRescue::priority_cached_bytes, hasReadOrder),
    core::toml::writtenWhen("priority_failed_bytes", &ManifestRescue::priority_failed_bytes, hasReadOrder),
    {"passes", &ManifestRescue::passes},
    {"recovered_bytes", &ManifestRescue::recovered_bytes},
    {"final_bad_bytes", &ManifestRescue::final_bad_bytes},
    {"timeouts", &ManifestRescue::timeouts},
};

// Of these three, only assessment also goes into the porcelain event, as "source_health".
inline const Field<ManifestSourceHealth> kSourceHealth[] = {
    {"file", &ManifestSourceHealth::file},
    {"sha256", &ManifestSourceHealth::sha256},
    {"assessment", &ManifestSourceHealth::assessment},
};

// A physical drive is the default kind and is not written.
inline bool isNotPhysicalDrive(const ManifestSourceDrive& d) { return d.source_kind != "physical-drive"; }

// A missing source_kind line stands for a physical drive. That holds only while
// ManifestSourceDrive starts out as "physical-drive", since the reader leaves a missing key at its
// default.
inline const Field<ManifestSourceDrive> kSourceDrive[] = {
    {"physical_drive_number", &ManifestSourceDrive::physical_drive_number},
    {"model", &ManifestSourceDrive::model},
    {"serial", &ManifestSourceDrive::serial},
    {"bus_type", &ManifestSourceDrive::bus_type},
    {"size_bytes", &ManifestSourceDrive::size_bytes},
    {"sector_size", &ManifestSourceDrive::sector_size},
    core::toml::writtenWhen("source_kind", &ManifestSourceDrive::source_kind, isNotPhysicalDrive),
};

// The writer adds a fixed "note" after these.
inline const Field<ManifestSourceImage> kSourceImage[] = {
    {"path", &ManifestSourceImage::path},
    core::toml::unlessEmpty("container_format", &ManifestSourceImage::container_format),
    core::toml::unlessEmpty("map_file", &ManifestSourceImage::map_file),
};

// Two keys matter beyond storage. The schema decides whether the parse is accepted at all, and
// ManifestParser::line also matches "frame_span_bytes" literally to keep its written form, so
// renaming that key here alone would lose it.
inline const Field<ManifestFormat> kFormat[] = {
    {"schema", &ManifestFormat::schema},
    {"compression", &ManifestFormat::compression},
    {"compression_level", &ManifestFormat::compression_level},
    {"compression_workers", &ManifestFormat::compression_workers},
    {"compression_long_distance", &ManifestFormat::compression_long_distance},
    {"frame_span_bytes", &ManifestFormat::frame_span_bytes},
    {"chunk_size", &ManifestFormat::chunk_size},
    {"image_base_name", &ManifestFormat::image_base_name},
};

// readManifest stores both values unchecked. readCheckedManifest then requires the size to equal
// the sum of the chunks' raw_covered and the digest to be well formed.
inline const Field<ManifestIntegrity> kIntegrity[] = {
    {"raw_image_size", &ManifestIntegrity::raw_image_size},
    {"raw_image_sha256", &ManifestIntegrity::raw_image_sha256},
};

// "generated" is written only when known.
inline const Field<ManifestPar2> kPar2[] = {
    {"generated", &ManifestPar2::generated},
    {"redundancy_percent", &ManifestPar2::redundancy_percent},
};

// The record is sources::BadRegion itself and not a manifest type of its own, so a change to its
// members reaches the file format through this array.
inline const Field<sources::BadRegion> kReadErrorRegion[] = {{"offset", &sources::BadRegion::offset},
                                                             {"length", &sources::BadRegion::length}};

// One [[affected_files]] entry; the porcelain event reports only how many there are.
inline const Field<AffectedFileRecord> kAffectedFile[] = {
    {"volume", &AffectedFileRecord::volume},
    {"path", &AffectedFileRecord::path},
    {"file_size", &AffectedFileRecord::file_size},
    {"bad_bytes", &AffectedFileRecord::bad_bytes},
};

// The capture journal keeps its committed chunks with the same keys in the same order.
inline const Field<ChunkRecord> kChunk[] = {
    {"filename", &ChunkRecord::filename},
    {"compressed_size", &ChunkRecord::compressed_size},
    {"raw_covered", &ChunkRecord::raw_covered},
    {"sha256", &ChunkRecord::sha256},
};

// Every key is written only when set.
inline constexpr auto kProvenance = provenance_fields::tomlFields(
    [](const provenance_fields::ProvenanceField& f) { return core::toml::unlessEmpty(f.manifestKey, f.member); });

// The whole text sits under one key on one line. The reader does not join lines, so a line break
// in the notes has to be written as an escape.
inline const Field<ManifestNotes> kNotes[] = {{"text", &ManifestNotes::text}};

// These keys only declare a signature; the reader stores them without opening the file they name.
inline const Field<ManifestSignature> kSignature[] = {
    {"scheme", &ManifestSignature::scheme},
    {"file", &ManifestSignature::file},
    {"signer_fingerprint", &ManifestSignature::signer_fingerprint},
};

}  // namespace ovl::archive::manifest_fields
