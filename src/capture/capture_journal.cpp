/*
 * Turns a capture journal held in memory into TOML-style text and stores it as one file in the
 * archive directory. Saving runs in a fixed order: the journal is validated, rendered whole into a
 * string, and that string is handed to an atomic write. Rendering goes through a small line writer
 * that appends to a single shared buffer, so the order of the calls is the layout of the file.
 * Read errors enter the journal through a method that drops repeats and reports each new entry as
 * it is added.
 */
#include "capture/capture_journal.h"

#include <algorithm>
#include <exception>

#include "archive/manifest_writer.h"
#include "capture/journal_validation.h"
#include "core/atomic_file.h"
#include "core/identity.h"
#include "core/porcelain.h"
#include "core/text.h"
#include "base/tool_error.h"

namespace ovl {
namespace {

// Builds the file line by line; every table ends with an empty line.
class JournalWriter {
public:
    // Keeps a reference to the caller's string and only appends to it, so the string must outlive
    // the writer and anything already in it stays.
    explicit JournalWriter(std::string& out) : out_(out) {}

    void line(std::string_view text) {
        out_.append(text);
        out_.push_back('\n');
    }
    // The value goes through escapeJournalString, which supplies the quotes as well as the
    // escapes, so callers pass plain text. The key is written as it stands and must already be a
    // valid bare key.
    void text(std::string_view key, std::string_view value) {
        keyPrefix(key);
        out_.append(escapeJournalString(value));
        out_.push_back('\n');
    }
    void boolean(std::string_view key, bool value) { raw(key, value ? "true" : "false"); }
    void number(std::string_view key, std::uint64_t value) { raw(key, std::to_string(value)); }
    // Kept apart from number() because a negative value converted to uint64_t would wrap: -1 would
    // be written as 18446744073709551615 instead of -1.
    void signedNumber(std::string_view key, std::int64_t value) { raw(key, std::to_string(value)); }

private:
    void keyPrefix(std::string_view key) {
        out_.append(key);
        out_.append(" = ");
    }
    // Writes the value without quotes or escapes, which is what makes it a TOML boolean or
    // integer. Free text must go through text() instead, since a quote or line break in it would
    // corrupt the file.
    void raw(std::string_view key, std::string_view value) {
        keyPrefix(key);
        out_.append(value);
        out_.push_back('\n');
    }

    std::string& out_;
};

// The order matters: in TOML a key belongs to the last table header above it. The top-level keys
// therefore come before [source], and a new field has to be written inside its own table's block.
void renderInto(std::string& out, const CaptureJournal& j) {
    JournalWriter w(out);
    w.line("# Ostrandvale resumable capture journal");
    w.line("# Unknown fields are rejected so resume never guesses.");
    w.line("");

    w.number("schema_version", j.schema_version);
    w.text("archive_id", j.archive_id);
    w.text("created_utc", j.created_utc);
    w.text("updated_utc", j.updated_utc);
    w.text("machine", j.machine);
    w.text("state", captureStateName(j.state));
    w.text("state_detail", j.state_detail);
    w.number("raw_committed", j.raw_committed);
    w.line("");

    const CaptureSourceIdentity& s = j.source;
    w.line("[source]");
    w.signedNumber("drive_number", s.drive_number);
    w.text("device_path", s.device_path);
    w.text("model", s.model);
    w.text("serial", s.serial);
    w.text("bus_type", s.bus_type);
    w.number("size_bytes", s.size_bytes);
    w.number("sector_size", s.sector_size);
    w.text("first_sample_sha256", s.first_sample_sha256);
    w.text("last_sample_sha256", s.last_sample_sha256);
    w.line("");

    const CaptureJournalOptions& o = j.options;
    w.line("[options]");
    w.text("compression", o.compression);
    w.signedNumber("compression_level", o.compression_level);
    w.signedNumber("compression_workers", o.compression_workers);
    w.boolean("compression_long_distance", o.compression_long_distance);
    w.number("frame_span_bytes", o.frame_span_bytes);
    w.number("chunk_size", o.chunk_size);
    w.text("image_base_name", o.image_base_name);
    w.signedNumber("par2_redundancy_percent", o.par2_redundancy_percent);
    w.boolean("skip_par2", o.skip_par2);
    w.boolean("skip_verify", o.skip_verify);
    w.boolean("allow_system_drive", o.allow_system_drive);
    w.boolean("skip_drive_health", o.skip_drive_health);
    w.text("signer_fingerprint", o.signer_fingerprint);
    w.text("rescue_mode", o.rescue_mode);
    w.boolean("allocation_priority", o.allocation_priority);
    w.number("max_consecutive_block_failures", o.max_consecutive_block_failures);
    w.boolean("snapshot_unlocked_bitlocker", o.snapshot_unlocked_bitlocker);
    w.text("consistency_mode", o.consistency_mode);
    w.text("source_image", o.source_image);
    w.text("source_image_format", o.source_image_format);
    w.text("source_map", o.source_map);
    // Written only when set, unlike the other strings here, which appear even when empty. A
    // journal without this path has no such key at all.
    if (!o.source_map_path.empty()) w.text("source_map_path", o.source_map_path);
    w.text("label", o.label);
    w.text("notes", o.notes);
    w.text("provenance_owner", o.provenance_owner);
    w.text("provenance_computer", o.provenance_computer);
    w.text("provenance_in_use_from", o.provenance_in_use_from);
    w.text("provenance_in_use_to", o.provenance_in_use_to);
    w.text("provenance_why_archived", o.provenance_why_archived);
    w.text("provenance_contents_summary", o.provenance_contents_summary);
    w.line("");

    const CaptureRescueTotals& r = j.rescue;
    w.line("[rescue]");
    w.text("mode", r.mode);
    w.number("completed_passes", r.completed_passes);
    w.number("read_attempts", r.read_attempts);
    w.number("bytes_initially_unreadable", r.bytes_initially_unreadable);
    w.number("bytes_recovered", r.bytes_recovered);
    w.number("bytes_unrecoverable", r.bytes_unrecoverable);
    w.number("timeouts", r.timeouts);
    w.text("read_order", r.read_order);
    w.number("priority_cached_bytes", r.priority_cached_bytes);
    w.number("priority_failed_bytes", r.priority_failed_bytes);
    w.text("last_pass", r.last_pass);
    w.text("detail", r.detail);
    w.line("");

    const CaptureConsistencyRecord& c = j.consistency;
    w.line("[consistency]");
    w.text("requested_mode", c.requested_mode);
    w.text("effective_mode", c.effective_mode);
    w.number("volumes_discovered", c.volumes_discovered);
    w.number("volumes_locked", c.volumes_locked);
    w.number("volumes_dismounted", c.volumes_dismounted);
    w.boolean("fully_consistent", c.fully_consistent);
    w.boolean("degraded", c.degraded);
    w.text("detail", c.detail);
    w.line("");

    // Written in full even when no transaction is active, so the table is present in every
    // rendered journal and the active flag tells the two cases apart.
    const CaptureTransaction& t = j.transaction;
    w.line("[transaction]");
    w.boolean("active", t.active);
    w.number("sequence", t.sequence);
    w.number("raw_offset", t.raw_offset);
    w.number("intended_raw_bytes", t.intended_raw_bytes);
    w.text("partial_filename", t.partial_filename);
    w.text("final_filename", t.final_filename);
    w.line("");

    // Each element gets its own [[chunks]] header, and the file keeps the order of the vector. An
    // empty vector writes nothing, not even a header; the two loops below work the same way.
    for (const ChunkRecord& chunk : j.chunks) {
        w.line("[[chunks]]");
        w.text("filename", chunk.filename);
        w.number("compressed_size", chunk.compressed_size);
        w.number("raw_covered", chunk.raw_covered);
        w.text("sha256", chunk.sha256);
        w.line("");
    }
    for (const CaptureReadError& e : j.read_errors) {
        w.line("[[read_errors]]");
        w.number("offset", e.offset);
        w.number("length", e.length);
        w.number("attempts", e.attempts);
        w.text("last_error", e.last_error);
        w.line("");
    }
    for (const ManifestSnapshotRecord& snap : j.snapshots) {
        w.line("[[snapshots]]");
        w.text("volume", snap.volume);
        // The key in the file is mount_points although the field is mount_paths; renaming the key
        // would change the file format.
        w.text("mount_points", snap.mount_paths);
        w.number("offset", snap.offset);
        w.number("length", snap.length);
        w.text("source", snap.source);
        w.text("taken_utc", snap.taken_utc);
        w.number("from_raw_offset", snap.from_raw_offset);
        w.boolean("bitlocker", snap.bitlocker);
        w.text("detail", snap.detail);
        w.line("");
    }
}

}  // namespace

// A region counts as known only when both offset and length match. After offset 4096 with length
// 512, the same pair again is ignored and the first attempts and error text stay, while offset
// 4096 with length 1024 becomes a second entry, even though the two overlap.
void CaptureJournal::addReadError(const BadRegion& region, std::uint32_t attempts,
                                  std::string_view lastError) {
    const bool listed = std::any_of(read_errors.begin(), read_errors.end(), [&](const auto& e) {
        return e.offset == region.offset && e.length == region.length;
    });
    if (listed) return;
    read_errors.push_back({region.offset, region.length, attempts, std::string(lastError)});
    // Comes after the push, so the count passed on includes the new entry: the first error reports
    // 1. Repeats return earlier and emit nothing.
    emitReadError(region.offset, region.length, read_errors.size());
}

std::filesystem::path captureJournalPath(const std::filesystem::path& archiveDir) {
    return archiveDir / kCaptureJournalFileName;
}

std::string makeUuidText() { return newUuidText(); }

// The journal's strings follow the manifest's rules exactly (valid UTF-8, TOML basic strings
// with upper-case \u escapes), so both files share one escaper.
std::string escapeJournalString(std::string_view text) { return quoteManifestString(text); }

std::string renderCaptureJournal(const CaptureJournal& journal) {
    std::string out;
    try {
        // An estimate to limit reallocations, not a limit: 10 chunks, 2 read errors and 1 snapshot
        // reserve 4096 + 2000 + 240 + 300 = 6636 bytes, and longer text still grows the string.
        out.reserve(4096 + journal.chunks.size() * 200 + journal.read_errors.size() * 120 +
                    journal.snapshots.size() * 300);
        renderInto(out, journal);
    } catch (const std::exception&) {
        // Any standard exception from reserving or rendering becomes this one ToolError; the
        // original message is not carried over.
        throw ToolError("failed to render capture journal");
    }
    return out;
}

// Validation comes first, so a journal it rejects by throwing never reaches the file. The journal
// is const here, so updated_utc is written as the caller left it and must be refreshed before the
// call.
void saveCaptureJournal(const std::filesystem::path& archiveDir, const CaptureJournal& journal) {
    validateCaptureJournal(journal);
    writeStringAtomically(captureJournalPath(archiveDir), renderCaptureJournal(journal),
                          "capture journal");
}

}  // namespace ovl
