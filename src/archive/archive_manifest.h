// The in-memory form of "manifest.toml": one sub-record per table, one field per key, in the
// file's declared order. A default-constructed record holds every key's default, so a key that
// a file leaves out keeps its default when read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/archive_folder_marker.h"
#include "sources/bad_region.h"

namespace ovl::archive {

inline constexpr const char* kManifestFileName = core::kManifestFileName;
inline constexpr const char* kManifestSchema = "ostrandvale-manifest-v1";
// The zstd level of a capture that names none.
inline constexpr std::int32_t kDefaultCompressionLevel = 12;
// The level a default manifest record holds, so a manifest that names no level reads as 19: the
// file's own default, whatever level captures use today (every capture writes its level).
inline constexpr std::int32_t kManifestDefaultCompressionLevel = 19;

// One chunk file, in raw-image order. The capture journal keeps its committed chunks in the
// same record.
struct ChunkRecord {
    std::string filename;               // archive-relative, '/' separators
    std::uint64_t compressed_size = 0;  // exact chunk file length
    std::uint64_t raw_covered = 0;      // raw bytes the chunk decodes to
    std::string sha256;                 // lower-case hex SHA-256 of the chunk file

    friend bool operator==(const ChunkRecord&, const ChunkRecord&) = default;
};

struct ManifestVolumeRecord {
    std::string volume;
    std::string mount_paths;  // joined with "; "
    std::string result;       // "locked-and-dismounted", "locked" or "not-guarded"
    std::string detail;

    friend bool operator==(const ManifestVolumeRecord&, const ManifestVolumeRecord&) = default;
};

struct ManifestSnapshotRecord {
    std::string volume;
    std::string mount_paths;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::string source;     // "shadow-copy" when read through a shadow copy
    std::string taken_utc;  // may be empty
    std::uint64_t from_raw_offset = 0;
    bool bitlocker = false;
    std::string detail;

    friend bool operator==(const ManifestSnapshotRecord&, const ManifestSnapshotRecord&) = default;
};

struct AffectedFileRecord {
    std::string volume;
    std::string path;
    std::uint64_t file_size = 0;
    std::uint64_t bad_bytes = 0;

    friend bool operator==(const AffectedFileRecord&, const AffectedFileRecord&) = default;
};

struct ManifestTool {
    std::string name;
    std::string version;
    friend bool operator==(const ManifestTool&, const ManifestTool&) = default;
};

struct ManifestCapture {
    std::string date_utc;
    std::string machine;  // also written as [host] name
    std::string label;
    std::string archive_id;
    friend bool operator==(const ManifestCapture&, const ManifestCapture&) = default;
};

struct ManifestSourceDrive {
    std::int32_t physical_drive_number = -1;
    std::string model;
    std::string serial;
    std::string bus_type;
    std::uint64_t size_bytes = 0;
    std::uint32_t sector_size = 512;
    std::string source_kind = "physical-drive";  // or "image-file"
    friend bool operator==(const ManifestSourceDrive&, const ManifestSourceDrive&) = default;
};

struct ManifestSourceImage {
    std::string path;
    std::string container_format;
    std::string map_file;
    friend bool operator==(const ManifestSourceImage&, const ManifestSourceImage&) = default;
};

struct ManifestFormat {
    std::string schema = kManifestSchema;
    std::string compression = "zstd";
    std::int32_t compression_level = kManifestDefaultCompressionLevel;
    std::int32_t compression_workers = 1;
    bool compression_long_distance = false;
    std::uint64_t chunk_size = 0;
    std::uint64_t frame_span_bytes = 0;  // 0: one frame per chunk
    // The span as manifest.toml writes it when it breaks the rule readers size by; empty otherwise
    // and for a manifest not read from the file (archive/manifest_reader.h: frameSpanProblem).
    std::string frame_span_written;
    std::string image_base_name;
    friend bool operator==(const ManifestFormat&, const ManifestFormat&) = default;
};

struct ManifestIntegrity {
    std::string raw_image_sha256;
    std::uint64_t raw_image_size = 0;
    friend bool operator==(const ManifestIntegrity&, const ManifestIntegrity&) = default;
};

struct ManifestCaptureConsistency {
    std::string requested;
    std::string result;
    std::vector<ManifestVolumeRecord> volumes;
    std::vector<ManifestSnapshotRecord> snapshots;
    friend bool operator==(const ManifestCaptureConsistency&, const ManifestCaptureConsistency&) = default;
};

struct ManifestRescue {
    std::string mode;        // empty: no [rescue] table
    std::string read_order;  // empty: the two priority counters are not written
    std::uint64_t priority_cached_bytes = 0;
    std::uint64_t priority_failed_bytes = 0;
    std::uint64_t passes = 0;
    std::uint64_t recovered_bytes = 0;
    std::uint64_t final_bad_bytes = 0;
    std::uint64_t timeouts = 0;
    friend bool operator==(const ManifestRescue&, const ManifestRescue&) = default;
};

struct ManifestSourceHealth {
    std::string file;  // empty: no [source_health] table
    std::string sha256;
    std::string assessment;
    friend bool operator==(const ManifestSourceHealth&, const ManifestSourceHealth&) = default;
};

struct ManifestSignature {
    std::string scheme;  // empty: no [signature] table
    std::string file;
    std::string signer_fingerprint;
    friend bool operator==(const ManifestSignature&, const ManifestSignature&) = default;
};

struct ManifestPar2 {
    std::int32_t redundancy_percent = 100;
    std::optional<bool> generated;  // absent: unknown
    friend bool operator==(const ManifestPar2&, const ManifestPar2&) = default;
};

struct ManifestNotes {
    std::string text;
    friend bool operator==(const ManifestNotes&, const ManifestNotes&) = default;
};

// The [provenance] values, given on the capture's command line and kept in its journal until the
// manifest is written; archive/provenance_fields.h describes each one. A new value goes last and
// with "= {}", so that records written out value by value elsewhere keep compiling.
struct ManifestProvenance {
    std::string owner;
    std::string computer;
    std::string in_use_from;
    std::string in_use_to;
    std::string why_archived;
    std::string contents_summary;
    friend bool operator==(const ManifestProvenance&, const ManifestProvenance&) = default;
};

struct ManifestHost {
    std::string os;  // empty: no [host] table
    friend bool operator==(const ManifestHost&, const ManifestHost&) = default;
};

struct ArchiveManifest {
    ManifestTool tool;
    ManifestCapture capture;
    ManifestSourceDrive source_drive;
    ManifestSourceImage source_image;
    ManifestFormat format;
    ManifestIntegrity integrity;
    std::vector<ChunkRecord> chunks;
    ManifestCaptureConsistency capture_consistency;
    ManifestRescue rescue;
    ManifestSourceHealth source_health;
    ManifestSignature signature;
    ManifestPar2 par2;
    std::vector<sources::BadRegion> read_errors;  // [[read_errors.regions]], absolute raw offsets
    std::vector<AffectedFileRecord> affected_files;
    ManifestNotes notes;
    ManifestProvenance provenance;
    ManifestHost host;

    friend bool operator==(const ArchiveManifest&, const ArchiveManifest&) = default;
};

}  // namespace ovl::archive
