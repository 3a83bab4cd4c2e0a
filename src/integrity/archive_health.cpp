/*
 * Gathers what is known of one archive into an ArchiveHealthFacts and renders it as text lines,
 * warnings, a history detail and event fields. The status step creates the struct with the folder
 * and the two status values; the identity step then fills the same struct with the manifest, the
 * ID, the error sum and the two presence flags. The rendering functions take the struct as it
 * stands and look up no files. Those that use the manifest need the identity step first, or they
 * show default values, and the warnings also need the result of a verify pass.
 */
#include "integrity/archive_health.h"

#include <limits>

#include "archive/archive_status.h"
#include "archive/manifest_check.h"
#include "archive/manifest_event_fields.h"
#include "core/paths.h"
#include "core/porcelain.h"
#include "core/text.h"
#include "integrity/archive_file_catalog.h"
#include "integrity/replica_identity.h"
#include "platform/errors.h"
#include "platform/folder_boundary.h"
#include "platform/refused_file.h"

namespace ovl::integrity {
namespace {

// The facts keep an empty state as it is, and the word is put in only for output, so the status
// line and the event show the same text for a missing state.
std::string statusOrMissing(const std::string& state) { return state.empty() ? "missing" : state; }

const char* presence(bool present) { return present ? "present" : "missing"; }

// Whether a file stands under the name (a link is looked through as the program always did; one
// inside an archive folder counts as no file, since every read of it is refused).
bool memberPresent(const std::filesystem::path& path) {
    platform::FileStatus status;
    try {
        // An error code counts as absent too. Whatever else stands under the name counts as
        // present, a folder included, because only the missing kind is ruled out.
        return platform::fileStatusFollowingLinks(path, status) == 0 &&
               status.kind != platform::FileStatus::Kind::missing;
    } catch (const platform::RefusedFileError&) {
        return false;
    }
}

}  // namespace

ArchiveHealthFacts readArchiveHealthStatus(const std::filesystem::path& archiveDir) {
    ArchiveHealthFacts facts;
    facts.archiveDir = archiveDir;
    facts.state = archive::readArchiveStatus(archiveDir, "state");
    facts.stateUpdatedUtc = archive::readArchiveStatus(archiveDir, "updated_utc");
    return facts;
}

void readArchiveHealthIdentity(ArchiveHealthFacts& facts) {
    facts.manifest = archive::readCheckedManifest(facts.archiveDir);
    // The ID is computed from the manifest just stored, so the read has to come first. If this
    // call throws, the manifest is already in the facts while the ID, the sum and the flags keep
    // their earlier values.
    facts.archiveId = replicaCompatibilityId(facts.manifest);
    std::uint64_t sum = 0;
    for (const sources::BadRegion& region : facts.manifest.read_errors) {
        // A hostile manifest must not wrap the total round to a small number.
        sum = region.length > std::numeric_limits<std::uint64_t>::max() - sum
                  ? std::numeric_limits<std::uint64_t>::max()
                  : sum + region.length;
    }
    facts.readErrorBytes = sum;
    facts.filesIndex = memberPresent(facts.archiveDir / "files.sha256");
    facts.skippedReport = memberPresent(facts.archiveDir / "files.skipped.txt");
}

std::vector<std::string> archiveHealthWarnings(const ArchiveHealthFacts& facts, const VerifyResult& result) {
    std::vector<std::string> warnings;
    // An empty state, meaning no status was found, gives this warning as well.
    if (facts.state != "complete") warnings.emplace_back("archive status is not complete");
    if (facts.skippedReport) warnings.emplace_back(kFileHashListPartialText);
    if (!facts.manifest.read_errors.empty()) warnings.emplace_back("source read errors were zero-filled");
    // The count is zero both when there is no recovery folder and when the folder holds no base
    // set; neither fails a verify pass when the manifest makes no PAR2 claim, so it is brought up
    // here.
    if (result.par2_sets == 0) warnings.emplace_back("no PAR2 recovery sets checked");
    return warnings;
}

// With the raw image verified and the warnings "a" and "b", the result is "archive and full raw
// image verified (a; b)"; without warnings the parentheses are left out.
std::string archiveHealthDetail(bool rawImageVerified, const std::vector<std::string>& warnings) {
    std::string detail = rawImageVerified ? "archive and full raw image verified" : "archive verified";
    if (warnings.empty()) return detail;
    detail += " (";
    for (std::size_t i = 0; i < warnings.size(); ++i) {
        if (i > 0) detail += "; ";
        detail += warnings[i];
    }
    return detail + ")";
}

std::string archiveHealthStatusLines(const ArchiveHealthFacts& facts) {
    // The status file and the manifest are the archive owner's text: shown as the log shows it, no
    // value can break a line or steer the terminal of whoever checks the archive.
    std::string text = "archive=" + core::escapeControlCharacters(core::pathToUtf8(facts.archiveDir)) +
                       "\nstatus=" + core::escapeControlCharacters(statusOrMissing(facts.state)) + "\n";
    // The line is dropped when there is no time, whereas the event carries the field even when it
    // is empty.
    if (!facts.stateUpdatedUtc.empty()) {
        text += "status_updated_utc=" + core::escapeControlCharacters(facts.stateUpdatedUtc) + "\n";
    }
    return text;
}

std::string archiveHealthIdentityLines(const ArchiveHealthFacts& facts) {
    const archive::ArchiveManifest& m = facts.manifest;
    std::string text = "tool=" + core::escapeControlCharacters(m.tool.name) +
                       " version=" + core::escapeControlCharacters(m.tool.version) + "\n";
    text += "capture_utc=" + core::escapeControlCharacters(m.capture.date_utc) + "\n";
    text += "source_drive=" + std::to_string(m.source_drive.physical_drive_number) +
            " size=" + core::formatByteSize(m.source_drive.size_bytes) +
            " bus=" + core::escapeControlCharacters(m.source_drive.bus_type) +
            " model=" + core::escapeControlCharacters(m.source_drive.model) + "\n";
    if (m.source_drive.source_kind == "image-file") {
        text += "source_kind=image-file source_image=" + core::escapeControlCharacters(m.source_image.path) + "\n";
    }
    text += "raw_image_size=" + std::to_string(m.integrity.raw_image_size) +
            " chunks=" + std::to_string(m.chunks.size()) + "\n";
    text += "read_errors=" + std::to_string(m.read_errors.size()) +
            " read_error_bytes=" + std::to_string(facts.readErrorBytes) +
            " affected_files=" + std::to_string(m.affected_files.size()) + "\n";
    text += std::string("files_index=") + presence(facts.filesIndex) +
            " skipped_report=" + presence(facts.skippedReport) + "\n";
    return text;
}

void writeHealthEvent(const ArchiveHealthFacts& facts, std::string& event) {
    const archive::ArchiveManifest& m = facts.manifest;
    core::appendStringField(event, "cmd", "health");
    core::appendStringField(event, "archive", core::pathToUtf8(facts.archiveDir));
    core::appendStringField(event, "status", statusOrMissing(facts.state));
    core::appendStringField(event, "status_updated_utc", facts.stateUpdatedUtc);
    // One filled field of the three is enough. This says what the manifest declares, not whether a
    // signature was checked or found valid.
    const bool signatureDeclared =
        !m.signature.scheme.empty() || !m.signature.file.empty() || !m.signature.signer_fingerprint.empty();
    const archive::ManifestEventFacts eventFacts{.archiveId = facts.archiveId,
                                                 .readErrorBytes = facts.readErrorBytes,
                                                 .filesIndex = facts.filesIndex,
                                                 .skippedReport = facts.skippedReport,
                                                 .signatureDeclared = signatureDeclared};
    archive::appendManifestEventFields(event, m, eventFacts, archive::ManifestEventDetail::summary);
}

}  // namespace ovl::integrity
