// The resumable capture journal "capture-state.toml": the record of everything a resume needs
// (who, when, which source, the options that shape the archive's bytes, the committed chunks,
// read errors, rescue and consistency totals, snapshots, the one chunk in flight, the files the
// provenance copy wrote). Its text and atomic save are journal_writer.h, its strict reader
// journal_reader.h.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive_manifest.h"
#include "capture/journal/capture_source_identity.h"
#include "capture/journal/capture_state.h"
#include "capture/options/capture_journal_options.h"
#include "core/archive_folder_marker.h"
#include "sources/bad_region.h"

namespace ovl::capture {

inline constexpr const char* kCaptureJournalFileName = core::kCaptureJournalName.data();

// One [[read_errors]] entry.
struct CaptureReadError {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::uint32_t attempts = 0;
    std::string last_error;

    friend bool operator==(const CaptureReadError&, const CaptureReadError&) = default;
};

// The [rescue] table.
struct CaptureRescueTotals {
    std::string mode = "off";
    std::uint32_t completed_passes = 0;
    std::uint64_t read_attempts = 0;
    std::uint64_t bytes_initially_unreadable = 0;
    std::uint64_t bytes_recovered = 0;
    std::uint64_t bytes_unrecoverable = 0;
    std::uint64_t timeouts = 0;
    std::string read_order;
    std::uint64_t priority_cached_bytes = 0;
    std::uint64_t priority_failed_bytes = 0;
    std::string last_pass;
    std::string detail;

    friend bool operator==(const CaptureRescueTotals&, const CaptureRescueTotals&) = default;
};

// The [consistency] table.
struct CaptureConsistencyRecord {
    std::string requested_mode = "strict";
    std::string effective_mode = "unknown";
    std::uint32_t volumes_discovered = 0;
    std::uint32_t volumes_locked = 0;
    std::uint32_t volumes_dismounted = 0;
    bool fully_consistent = false;
    bool degraded = false;
    std::string detail;

    friend bool operator==(const CaptureConsistencyRecord&, const CaptureConsistencyRecord&) = default;
};

// The [transaction] table: the chunk in flight. Inactive: every number 0, both names empty.
struct CaptureTransaction {
    bool active = false;
    std::uint64_t sequence = 0;  // 1-based number of the chunk being written
    std::uint64_t raw_offset = 0;
    std::uint64_t intended_raw_bytes = 0;
    std::string partial_filename;
    std::string final_filename;

    friend bool operator==(const CaptureTransaction&, const CaptureTransaction&) = default;
};

// One [[provenance_files]] entry: a file the capture copied into provenance/, as it wrote it, so
// that a resume can tell that copy from anything put in its place since.
struct CaptureProvenanceFile {
    std::string path;  // below provenance/, with '/' between folders
    std::uint64_t size = 0;
    std::string sha256;

    friend bool operator==(const CaptureProvenanceFile&, const CaptureProvenanceFile&) = default;
};

struct CaptureJournal {
    std::uint32_t schema_version = 1;
    std::string archive_id;  // canonical lower-case UUID
    std::string created_utc;
    std::string updated_utc;
    std::string machine;
    CaptureState state = CaptureState::Initializing;
    std::string state_detail;
    CaptureSourceIdentity source;
    CaptureJournalOptions options;
    std::uint64_t raw_committed = 0;
    std::vector<archive::ChunkRecord> chunks;
    std::vector<CaptureReadError> read_errors;
    std::vector<archive::ManifestSnapshotRecord> snapshots;
    CaptureRescueTotals rescue;
    CaptureConsistencyRecord consistency;
    CaptureTransaction transaction;
    std::vector<CaptureProvenanceFile> provenance_files;

    // Records one unreadable region unless the same {offset, length} is already listed; a new
    // entry is announced with a porcelain "read-error" event. The journal is not saved here.
    void addReadError(const sources::BadRegion& region, std::uint32_t attempts, std::string_view lastError);

    friend bool operator==(const CaptureJournal&, const CaptureJournal&) = default;
};

// The archive directory joined with "capture-state.toml".
std::filesystem::path captureJournalPath(const std::filesystem::path& archiveDir);

// A fresh random UUID as lower-case text without braces.
std::string makeUuidText();

}  // namespace ovl::capture
