#include "capture/journal/journal_record_rules.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include <unordered_set>

#include "archive/checksum_list_text.h"
#include "base/tool_error.h"
#include "capture/encode/chunk_sink.h"
#include "capture/journal/capture_journal.h"
#include "capture/journal/journal_validation.h"
#include "capture/options/rescue_mode.h"
#include "core/text.h"
#include "core/time_text.h"
#include "sources/consistency_mode.h"

namespace ovl::capture {
namespace {

constexpr std::string_view kAsWritten = ", as the capture writes it";
constexpr std::string_view kAsCounted = ", as the capture counts them";

[[noreturn]] void refuse(const std::string& key, const std::string& rest) {
    throw ToolError("capture journal " + key + rest);
}

std::string quoted(const std::string& value) { return "\"" + value + "\""; }

std::string entryKey(std::string_view table, std::size_t index, std::string_view field) {
    return std::string(table) + "[" + std::to_string(index + 1) + "]." + std::string(field);
}

void requireUtf8(const std::string& key, const std::string& value) {
    if (!core::isValidUtf8(value)) refuse(key, " is not valid UTF-8 text; it must be" + std::string(kAsWritten));
}

void requireUtcTime(const std::string& key, const std::string& value) {
    if (core::isUtcTimestamp(value)) return;
    refuse(key,
           " is " + quoted(value) + "; it must be a UTC time such as 2026-01-31T12:00:00Z" + std::string(kAsWritten));
}

std::uint64_t addCapped(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

std::uint64_t mulCapped(std::uint64_t a, std::uint64_t b) { return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b; }

// The source's facts as it reported them when the capture started; a resume compares them with
// the source it reads now, but an image file's drive number is the capture's own word.
void requireSourceFacts(const CaptureJournal& journal) {
    const CaptureSourceIdentity& s = journal.source;
    if (s.bus_type == "ImageFile" && s.drive_number != -1) {
        refuse("source.drive_number", " is " + std::to_string(s.drive_number) +
                                          " but the source is an image file; it must be -1 for an image file" +
                                          std::string(kAsWritten));
    }
    requireUtf8("source.model", s.model);
    requireUtf8("source.serial", s.serial);
    requireUtf8("source.bus_type", s.bus_type);
}

// The parts as the chunk sink names and cuts them: part N is the base name, ".part" and N in
// four or more digits, and covers no more than the chunk size (less where a pause committed it
// early, or at the source's end).
void requireCommittedParts(const CaptureJournal& journal) {
    const CaptureJournalOptions& o = journal.options;
    for (std::size_t i = 0; i < journal.chunks.size(); ++i) {
        const archive::ChunkRecord& chunk = journal.chunks[i];
        const std::string name = chunkPartName(o.image_base_name, static_cast<std::int32_t>(i + 1));
        if (chunk.filename != name) {
            refuse(entryKey("chunks", i, "filename"), " is " + quoted(chunk.filename) + "; it must be " + name +
                                                          ", the name the capture gives part " + std::to_string(i + 1));
        }
        if (chunk.raw_covered > o.chunk_size) {
            refuse(entryKey("chunks", i, "raw_covered"),
                   " is " + std::to_string(chunk.raw_covered) + "; it must be at most options.chunk_size (" +
                       std::to_string(o.chunk_size) + "), as the capture cuts its parts");
        }
    }
}

void requireRescueTotals(const CaptureJournal& journal) {
    const CaptureRescueTotals& r = journal.rescue;
    // The options' word passed its own rule before this.
    const RescueMode mode = parseRescueMode(journal.options.rescue_mode);
    bool sameMode = false;
    try {
        sameMode = parseRescueMode(r.mode) == mode;
    } catch (const ToolError&) {
    }
    if (!sameMode) {
        refuse("rescue.mode", " is " + quoted(r.mode) + "; it must name the rescue mode of options.rescue_mode (" +
                                  rescueModeName(mode) + ") in a word --rescue takes");
    }
    const std::string modeText = " (rescue mode " + rescueModeName(mode) + ")";
    if (mode == RescueMode::None) {
        const std::pair<const char*, std::uint64_t> counts[] = {
            {"rescue.completed_passes", r.completed_passes},
            {"rescue.bytes_initially_unreadable", r.bytes_initially_unreadable},
            {"rescue.bytes_recovered", r.bytes_recovered},
            {"rescue.bytes_unrecoverable", r.bytes_unrecoverable},
            {"rescue.timeouts", r.timeouts},
        };
        for (const auto& [key, value] : counts) {
            if (value != 0) {
                refuse(key, " is " + std::to_string(value) + " but the capture reads without rescue passes" + modeText +
                                "; it must be 0" + std::string(kAsCounted));
            }
        }
        return;
    }
    // Each committed part was one window, read in one to the mode's limit of passes.
    const std::uint64_t windows = journal.chunks.size();
    const auto limit = static_cast<std::uint64_t>(rescueWindowPassLimit(mode));
    if (r.completed_passes < windows || r.completed_passes > windows * limit) {
        refuse("rescue.completed_passes", " is " + std::to_string(r.completed_passes) + "; it must be between " +
                                              std::to_string(windows) + " and " + std::to_string(windows * limit) +
                                              " for " + std::to_string(windows) + " committed part(s)" + modeText +
                                              std::string(kAsCounted));
    }
    // The journal's own check holds the two parts to no more than the whole.
    const std::uint64_t parts = r.bytes_recovered + r.bytes_unrecoverable;
    if (r.bytes_initially_unreadable != parts || parts > journal.raw_committed) {
        refuse("rescue.bytes_initially_unreadable",
               " is " + std::to_string(r.bytes_initially_unreadable) +
                   "; it must be rescue.bytes_recovered plus rescue.bytes_unrecoverable (" + std::to_string(parts) +
                   "), within the " + std::to_string(journal.raw_committed) + " bytes committed" +
                   std::string(kAsCounted));
    }
    // Every range left unreadable is recorded as a read error of its own.
    std::uint64_t recorded = 0;
    for (const CaptureReadError& e : journal.read_errors) recorded = addCapped(recorded, e.length);
    if (r.bytes_unrecoverable > recorded) {
        refuse("rescue.bytes_unrecoverable", " is " + std::to_string(r.bytes_unrecoverable) +
                                                 "; it must be at most the " + std::to_string(recorded) +
                                                 " bytes of the journal's read errors" + std::string(kAsCounted));
    }
    // A read that timed out failed, so it left at least one sector unreadable at first, and no
    // sector is read more often than the passes of a window.
    const std::uint64_t sector = journal.source.sector_size;
    const std::uint64_t sectors = r.bytes_initially_unreadable / sector + (r.bytes_initially_unreadable % sector != 0);
    const std::uint64_t mostTimeouts = mulCapped(sectors, limit);
    if (r.timeouts > mostTimeouts) {
        refuse("rescue.timeouts", " is " + std::to_string(r.timeouts) + "; it must be at most " +
                                      std::to_string(mostTimeouts) + ", " + std::to_string(limit) +
                                      " reads of each of the " + std::to_string(sectors) +
                                      " sector(s) unreadable at first" + modeText + std::string(kAsCounted));
    }
}

// Snapshot records come only from a capture that reads through shadow copies, taken when the
// capture stood at an offset it had committed.
void requireSnapshotRecords(const CaptureJournal& journal) {
    if (journal.snapshots.empty()) return;
    if (sources::parseConsistencyMode(journal.options.consistency_mode) != sources::ConsistencyMode::Snapshot) {
        refuse("snapshots", " holds " + std::to_string(journal.snapshots.size()) +
                                " record(s) but options.consistency_mode is " +
                                quoted(journal.options.consistency_mode) +
                                "; only a capture with --consistency snapshot records them");
    }
    for (std::size_t i = 0; i < journal.snapshots.size(); ++i) {
        const archive::ManifestSnapshotRecord& s = journal.snapshots[i];
        const bool copied = s.source == "shadow-copy";
        if (!copied && s.source != "raw") {
            refuse(entryKey("snapshots", i, "source"),
                   " is " + quoted(s.source) + "; it must be shadow-copy or raw" + std::string(kAsWritten));
        }
        if (!s.taken_utc.empty() && (!copied || !core::isUtcTimestamp(s.taken_utc))) {
            refuse(entryKey("snapshots", i, "taken_utc"),
                   " is " + quoted(s.taken_utc) +
                       "; it must be empty, or for a shadow copy a UTC time such as 2026-01-31T12:00:00Z" +
                       std::string(kAsWritten));
        }
        if (s.from_raw_offset > journal.raw_committed) {
            refuse(entryKey("snapshots", i, "from_raw_offset"),
                   " is " + std::to_string(s.from_raw_offset) + "; it must be at most the " +
                       std::to_string(journal.raw_committed) + " bytes committed" + std::string(kAsWritten));
        }
        requireUtf8(entryKey("snapshots", i, "volume"), s.volume);
        requireUtf8(entryKey("snapshots", i, "mount_points"), s.mount_paths);
        requireUtf8(entryKey("snapshots", i, "detail"), s.detail);
    }
}

// A resume takes the files these records name as its own copy: each may name only a place below
// provenance/, once, with the digest the copy computed.
void requireProvenanceRecords(const CaptureJournal& journal) {
    std::unordered_set<std::string_view> seen;
    for (std::size_t i = 0; i < journal.provenance_files.size(); ++i) {
        const CaptureProvenanceFile& file = journal.provenance_files[i];
        if (!isRecordableProvenancePath(file.path)) {
            refuse(entryKey("provenance_files", i, "path"),
                   " is not a path below provenance/ without \".\" or \"..\" parts" + std::string(kAsWritten));
        }
        if (!seen.insert(file.path).second) {
            refuse(entryKey("provenance_files", i, "path"),
                   " names the file of an earlier entry; the capture records each file it copied once");
        }
        if (!isLowerSha256Hex(file.sha256)) {
            refuse(entryKey("provenance_files", i, "sha256"),
                   " is not 64 lower-case hexadecimal digits" + std::string(kAsWritten));
        }
    }
}

}  // namespace

bool isRecordableProvenancePath(std::string_view path) {
    return core::isValidUtf8(path) && archive::isSafeListedPath(path);
}

void requireRecordedValues(const CaptureJournal& journal) {
    requireUtcTime("created_utc", journal.created_utc);
    requireUtf8("machine", journal.machine);
    requireSourceFacts(journal);
    requireCommittedParts(journal);
    requireRescueTotals(journal);
    requireSnapshotRecords(journal);
    requireProvenanceRecords(journal);
}

}  // namespace ovl::capture
