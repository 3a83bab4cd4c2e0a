#include "commands/info.h"

#include <cstdio>
#include <filesystem>
#include <numeric>

#include "archive/archive_status.h"
#include "archive/manifest_event_fields.h"
#include "archive/provenance_fields.h"
#include "capture/journal/capture_journal.h"
#include "capture/journal/journal_reader.h"
#include "commands/option_table.h"
#include "core/console_output.h"
#include "core/paths.h"
#include "core/porcelain.h"
#include "core/text.h"
#include "base/tool_error.h"
#include "archive/manifest_check.h"
#include "integrity/replica_identity.h"

namespace ovl {
namespace fs = std::filesystem;
namespace {

// Appends key=value and a line feed; `optional` lines are left out when the value is empty.
void line(std::string& out, std::string_view key, std::string_view value, bool optional = false) {
    if (optional && value.empty()) return;
    out.append(key);
    out.push_back('=');
    out.append(value);
    out.push_back('\n');
}

std::uint64_t compressedTotal(const std::vector<ChunkRecord>& chunks) {
    std::uint64_t total = 0;
    for (const ChunkRecord& chunk : chunks) total += chunk.compressed_size;
    return total;
}

void summariseManifest(const fs::path& dir, const std::string& dirText, const std::string& status,
                       const std::string& updated) {
    const ArchiveManifest m = readCheckedManifest(dir);
    const std::string archiveId = replicaCompatibilityId(m);
    const std::uint64_t compressed = compressedTotal(m.chunks);
    std::uint64_t errorBytes = 0;
    for (const BadRegion& region : m.read_errors) errorBytes += region.length;
    const bool filesIndex = pathExists(dir / "files.sha256");
    const bool skippedReport = pathExists(dir / "files.skipped.txt");
    const bool signatureDeclared = !m.signature.file.empty();
    const std::string statusWord = status.empty() ? "missing" : status;

    if (porcelainMode()) {
        std::string e = beginEvent("result");
        appendStringField(e, "cmd", "info");
        appendStringField(e, "archive", dirText);
        appendStringField(e, "status", statusWord);
        appendStringField(e, "status_updated_utc", updated);
        const ManifestEventFacts facts{archiveId, compressed, errorBytes, filesIndex, skippedReport, signatureDeclared};
        appendManifestEventFields(e, m, facts, ManifestEventDetail::full);
        appendBoolField(e, "resumable", false);
        emitEvent(e);
        return;
    }

    std::string out;
    line(out, "archive", dirText);
    line(out, "status", statusWord);
    line(out, "status_updated_utc", updated, true);
    line(out, "tool", m.tool.name + " version=" + m.tool.version);
    line(out, "capture_utc", m.capture.date_utc);
    line(out, "archive_id", archiveId);
    line(out, "capture_id", m.capture.archive_id, true);
    line(out, "label", m.capture.label, true);
    for (const auto& field : provenance_fields::kFields) {
        line(out, field.manifestKey, m.provenance.*field.member, true);
    }
    line(out, "host_os", m.host.os, true);
    line(out, "source_drive",
         std::to_string(m.source_drive.physical_drive_number) +
             " size=" + formatByteSize(m.source_drive.size_bytes) + " bus=" + m.source_drive.bus_type +
             " model=" + m.source_drive.model + " serial=" + m.source_drive.serial);
    line(out, "raw_image_size",
         std::to_string(m.integrity.raw_image_size) + " compressed_size=" + std::to_string(compressed) +
             " chunks=" + std::to_string(m.chunks.size()));
    line(out, "read_errors",
         std::to_string(m.read_errors.size()) + " read_error_bytes=" + std::to_string(errorBytes) +
             " affected_files=" + std::to_string(m.affected_files.size()));
    line(out, "files_index",
         std::string(filesIndex ? "present" : "missing") +
             " skipped_report=" + (skippedReport ? "present" : "missing"));
    line(out, "consistency",
         m.capture_consistency.result + " rescue_mode=" + m.rescue.mode +
             " source_health=" + m.source_health.assessment +
             " signature_declared=" + (signatureDeclared ? "1" : "0"));
    writeStandardOutput(out);
}

void summariseJournal(const fs::path& dir, const std::string& dirText, const std::string& status,
                      const std::string& updated) {
    const CaptureJournal j = readCaptureJournal(dir);
    const std::uint64_t compressed = compressedTotal(j.chunks);
    const std::string statusWord = status.empty() ? captureStateName(j.state) : status;

    if (porcelainMode()) {
        std::string e = beginEvent("result");
        appendStringField(e, "cmd", "info");
        appendStringField(e, "archive", dirText);
        appendStringField(e, "status", statusWord);
        appendStringField(e, "status_updated_utc", updated);
        appendStringField(e, "capture_id", j.archive_id);
        appendStringField(e, "archive_id", j.archive_id);
        appendStringField(e, "capture_utc", j.created_utc);
        appendStringField(e, "hostname", j.machine);
        appendStringField(e, "label", j.options.label);
        appendStringField(e, "notes", j.options.notes);
        appendIntField(e, "drive_number", j.source.drive_number);
        appendStringField(e, "drive_model", j.source.model);
        appendStringField(e, "drive_serial", j.source.serial);
        appendStringField(e, "drive_bus", j.source.bus_type);
        appendUnsignedField(e, "drive_size_bytes", j.source.size_bytes);
        appendUnsignedField(e, "raw_image_size", j.raw_committed);
        appendUnsignedField(e, "raw_source_size", j.source.size_bytes);
        appendUnsignedField(e, "compressed_size", compressed);
        appendUnsignedField(e, "chunks", j.chunks.size());
        appendUnsignedField(e, "read_errors", j.read_errors.size());
        appendBoolField(e, "files_index", false);
        appendBoolField(e, "skipped_report", false);
        appendBoolField(e, "resumable", true);
        appendStringField(e, "rescue_mode", j.options.rescue_mode);
        appendStringField(e, "consistency", j.options.consistency_mode);
        emitEvent(e);
        return;
    }

    std::string out;
    line(out, "archive", dirText);
    line(out, "status", statusWord);
    line(out, "capture_id", j.archive_id);
    line(out, "raw_committed", std::to_string(j.raw_committed));
    line(out, "raw_source_size", std::to_string(j.source.size_bytes));
    line(out, "chunks", std::to_string(j.chunks.size()));
    line(out, "resumable", "1");
    writeStandardOutput(out);
}

}  // namespace

int cmdInfo(const Args& args) {
    if (args.size() < 3) throw ToolError("info requires an archive directory");
    parseNoOptions(args, 3);
    const fs::path dir = pathFromUtf8(args[2]);
    const std::string dirText = pathToUtf8(dir);
    const std::string status = readArchiveStatus(dir, "state");
    const std::string updated = readArchiveStatus(dir, "updated_utc");
    if (pathExists(dir / "manifest.toml")) {
        summariseManifest(dir, dirText, status, updated);
    } else if (pathExists(captureJournalPath(dir))) {
        summariseJournal(dir, dirText, status, updated);
    } else {
        throw ToolError("not an archive directory (no manifest or capture journal): " + dirText);
    }
    return 0;
}

std::string describeException(std::exception_ptr error) noexcept {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown non-standard exception";
    }
    return "unknown non-standard exception";
}

}  // namespace ovl
