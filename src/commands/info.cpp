/*
 * Summarises one archive directory, either as key=value lines or, in porcelain mode, as one
 * "result" event. cmdInfo classifies the folder, reads the status words and hands them to one of
 * two summarisers, one for the manifest and one for the capture journal. Each summariser loads its
 * source and derives its totals first, then writes everything in a single call, so a source that
 * cannot be read leaves no partial summary behind. No state is kept between calls.
 * describeException stands apart from this flow and turns a captured exception into its message.
 */
#include "commands/info.h"

#include <cstdio>
#include <filesystem>
#include <numeric>

#include "archive/archive_folder_check.h"
#include "archive/archive_status.h"
#include "archive/manifest_check.h"
#include "archive/manifest_event_fields.h"
#include "archive/provenance_fields.h"
#include "base/tool_error.h"
#include "capture/journal/capture_journal.h"
#include "capture/journal/journal_reader.h"
#include "commands/option_table.h"
#include "core/console_output.h"
#include "core/paths.h"
#include "core/porcelain.h"
#include "core/text.h"
#include "integrity/replica_identity.h"

namespace ovl::commands {
namespace {

// Appends key=value and a line feed; `optional` lines are left out when the value is empty. The
// value is shown as the log shows a path: a line feed in a label cannot split the line, nor an
// ESC in a drive's model steer the terminal.
void line(std::string& out, std::string_view key, std::string_view value, bool optional = false) {
    // An empty label passed as optional adds nothing, while a required key with an empty value
    // still gives "key=".
    if (optional && value.empty()) return;
    // The key goes out unescaped, so it has to be a fixed word and never text read from an
    // archive.
    out.append(key);
    out.push_back('=');
    out.append(core::escapeControlCharacters(value));
    out.push_back('\n');
}

// The "result" event's opening fields, alike for a finished archive and a capture in progress.
std::string beginInfoResult(const std::string& dirText, const std::string& statusWord, const std::string& updated) {
    // The event is returned unfinished: the caller appends its own fields and must pass it to
    // emitEvent. An empty update time is still written as a field here, whereas the manifest's
    // text form drops that line.
    std::string e = core::beginEvent("result");
    core::appendStringField(e, "cmd", "info");
    core::appendStringField(e, "archive", dirText);
    core::appendStringField(e, "status", statusWord);
    core::appendStringField(e, "status_updated_utc", updated);
    return e;
}

// Works for the manifest and the journal alike, since both list their chunks as ChunkRecord; no
// chunks gives 0.
std::uint64_t compressedTotal(const std::vector<archive::ChunkRecord>& chunks) {
    std::uint64_t total = 0;
    for (const archive::ChunkRecord& chunk : chunks) total += chunk.compressed_size;
    return total;
}

void summariseManifest(const std::filesystem::path& dir, const std::string& dirText, const std::string& status,
                       const std::string& updated) {
    const archive::ArchiveManifest m = archive::readCheckedManifest(dir);
    // This id is computed from the manifest and shown as archive_id; the id stored in
    // m.capture.archive_id is a different value, shown as capture_id. Swapping them would still
    // compile.
    const std::string archiveId = integrity::replicaCompatibilityId(m);
    const std::uint64_t compressed = compressedTotal(m.chunks);
    // Regions and bytes are reported separately: two regions of 512 and 4096 bytes give
    // read_errors=2 and read_error_bytes=4608.
    std::uint64_t errorBytes = 0;
    for (const sources::BadRegion& region : m.read_errors) errorBytes += region.length;
    // Presence is judged by the name existing; the contents of either list are not opened or
    // checked.
    const bool filesIndex = core::pathExists(dir / "files.sha256");
    const bool skippedReport = core::pathExists(dir / "files.skipped.txt");
    // True as soon as the manifest names a signature file. The signature itself is not verified
    // here.
    const bool signatureDeclared = !m.signature.file.empty();
    const std::string statusWord = status.empty() ? "missing" : status;

    if (core::porcelainMode()) {
        std::string e = beginInfoResult(dirText, statusWord, updated);
        // Filled by position, with three bools side by side, so a changed order would compile and
        // report the wrong facts.
        const archive::ManifestEventFacts facts{archiveId,  compressed,    errorBytes,
                                                filesIndex, skippedReport, signatureDeclared};
        archive::appendManifestEventFields(e, m, facts, archive::ManifestEventDetail::full);
        core::appendBoolField(e, "resumable", false);
        core::emitEvent(e);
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
    // The table drives these lines: each entry supplies its key and a pointer to the provenance
    // member to read, so a new entry appears here without further code.
    for (const auto& field : archive::provenance_fields::kFields) {
        line(out, field.manifestKey, m.provenance.*field.member, true);
    }
    line(out, "host_os", m.host.os, true);
    line(out, "source_drive",
         std::to_string(m.source_drive.physical_drive_number) +
             " size=" + core::formatByteSize(m.source_drive.size_bytes) + " bus=" + m.source_drive.bus_type +
             " model=" + m.source_drive.model + " serial=" + m.source_drive.serial);
    // Further pairs are joined into the value of the first key, giving one line such as
    // "raw_image_size=1000 compressed_size=400 chunks=2".
    line(out, "raw_image_size",
         std::to_string(m.integrity.raw_image_size) + " compressed_size=" + std::to_string(compressed) +
             " chunks=" + std::to_string(m.chunks.size()));
    line(out, "read_errors",
         std::to_string(m.read_errors.size()) + " read_error_bytes=" + std::to_string(errorBytes) +
             " affected_files=" + std::to_string(m.affected_files.size()));
    line(
        out, "files_index",
        std::string(filesIndex ? "present" : "missing") + " skipped_report=" + (skippedReport ? "present" : "missing"));
    line(out, "consistency",
         m.capture_consistency.result + " rescue_mode=" + m.rescue.mode +
             " source_health=" + m.source_health.assessment + " signature_declared=" + (signatureDeclared ? "1" : "0"));
    core::writeStandardOutput(out);
}

// A capture that another process is still running is not resumable: resume refuses it.
void summariseJournal(const std::filesystem::path& dir, const std::string& dirText, const std::string& status,
                      const std::string& updated, bool resumable) {
    const capture::CaptureJournal j = capture::readCaptureJournal(dir);
    const std::uint64_t compressed = compressedTotal(j.chunks);
    // The status file's word wins even when the journal's state differs; the journal is asked only
    // when that word is empty.
    const std::string statusWord = status.empty() ? capture::captureStateName(j.state) : status;

    if (core::porcelainMode()) {
        std::string e = beginInfoResult(dirText, statusWord, updated);
        core::appendStringField(e, "capture_id", j.archive_id);
        // With no manifest to compute an id from, the journal's single id fills both fields.
        core::appendStringField(e, "archive_id", j.archive_id);
        core::appendStringField(e, "capture_utc", j.created_utc);
        core::appendStringField(e, "hostname", j.machine);
        core::appendStringField(e, "label", j.options.label);
        core::appendStringField(e, "notes", j.options.notes);
        core::appendIntField(e, "drive_number", j.source.drive_number);
        core::appendStringField(e, "drive_model", j.source.model);
        core::appendStringField(e, "drive_serial", j.source.serial);
        core::appendStringField(e, "drive_bus", j.source.bus_type);
        core::appendUnsignedField(e, "drive_size_bytes", j.source.size_bytes);
        // Here the image size is what has been committed so far, and the next field is the whole
        // drive: 250 of 1000 bytes means a quarter is captured.
        core::appendUnsignedField(e, "raw_image_size", j.raw_committed);
        core::appendUnsignedField(e, "raw_source_size", j.source.size_bytes);
        core::appendUnsignedField(e, "compressed_size", compressed);
        core::appendUnsignedField(e, "chunks", j.chunks.size());
        core::appendUnsignedField(e, "read_errors", j.read_errors.size());
        // Both index fields are fixed at false; the folder is not searched for those files on this
        // path.
        core::appendBoolField(e, "files_index", false);
        core::appendBoolField(e, "skipped_report", false);
        core::appendBoolField(e, "resumable", resumable);
        core::appendStringField(e, "rescue_mode", j.options.rescue_mode);
        // This is the mode the capture was asked for, while the manifest's text summary shows the
        // result that was reached.
        core::appendStringField(e, "consistency", j.options.consistency_mode);
        core::emitEvent(e);
        return;
    }

    std::string out;
    line(out, "archive", dirText);
    line(out, "status", statusWord);
    line(out, "capture_id", j.archive_id);
    line(out, "raw_committed", std::to_string(j.raw_committed));
    line(out, "raw_source_size", std::to_string(j.source.size_bytes));
    line(out, "chunks", std::to_string(j.chunks.size()));
    line(out, "resumable", resumable ? "1" : "0");
    core::writeStandardOutput(out);
}

}  // namespace

int cmdInfo(const Args& args) {
    // Must come before args[2] is read, because it is what refuses a command line without the
    // directory.
    parsePositionals(args, 1, "info requires an archive directory");
    const std::filesystem::path dir = folderArgument(args[2]);
    const std::string dirText = core::pathToUtf8(dir);
    const archive::ArchiveFolderKind kind = archive::checkArchiveFolder(dir);
    const bool running = kind == archive::ArchiveFolderKind::captureRunning;
    // A capture too young to have its journal, or in its last steps past it, has nothing to show.
    if (running && !core::pathExists(capture::captureJournalPath(dir))) archive::refuseCaptureFolder(dir, kind);
    const std::string status = archive::readArchiveStatus(dir, "state");
    const std::string updated = archive::readArchiveStatus(dir, "updated_utc");
    // Tested before the manifest, so a folder whose capture is still running is summarised from
    // its journal even if manifest.toml already exists.
    if (running) {
        // The status file says what the running capture is doing; without its word, the journal's state does.
        summariseJournal(dir, dirText, status, updated, false);
    } else if (core::pathExists(dir / "manifest.toml")) {
        summariseManifest(dir, dirText, status, updated);
    } else {
        // No capture is running and no manifest exists, so the journal describes an interrupted
        // capture and it is reported as resumable.
        summariseJournal(dir, dirText, status, updated, true);
    }
    return 0;
}

// Rethrowing is how the type behind an exception_ptr is recovered, so that the handlers can pick
// the message.
std::string describeException(std::exception_ptr error) noexcept {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const CancelledError& e) {
        return e.what();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown non-standard exception";
    }
    // Reached only for a null pointer, where nothing was thrown and no handler ran.
    return "unknown non-standard exception";
}

}  // namespace ovl::commands
