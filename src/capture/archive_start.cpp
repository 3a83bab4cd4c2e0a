#include "capture/archive_start.h"

#include <vector>

#include "archive/archive_folder_lock.h"
#include "archive/archive_status.h"
#include "archive/signing_certificate.h"
#include "base/tool_error.h"
#include "capture/allocation/allocation_plan_broker.h"
#include "capture/archive_run.h"
#include "capture/capture_payload.h"
#include "capture/destination_vetting.h"
#include "capture/journal/capture_journal_start.h"
#include "capture/journal/journal_writer.h"
#include "capture/par2_memory_preflight.h"
#include "capture/provenance_folder.h"
#include "capture/rescue/source_map.h"
#include "capture/source_preflight.h"
#include "core/atomic_file.h"
#include "core/digest.h"
#include "core/identity.h"
#include "core/log.h"
#include "core/output_folder.h"
#include "core/paths.h"
#include "core/porcelain.h"
#include "core/text.h"
#include "core/time_text.h"
#include "sources/capture_source.h"
#include "sources/destination_checks.h"
#include "sources/drive_enumeration.h"
#include "sources/drive_notes.h"

namespace ovl::capture {

namespace {

// The journal must name the image and its map exactly, for a resume to find them again; it
// stores text, so a path that is not valid UTF-8 is refused before anything is written. The path
// goes into the message as it is: the log shows its stray bytes as \xNN, as for any other path.
void refusePathTheJournalCannotKeep(const char* what, const std::filesystem::path& path) {
    const std::string text = core::pathToUtf8(core::absolutePathOrGiven(path));
    if (core::isValidUtf8(text)) return;
    throw ToolError(std::string("the path of the ") + what + " is not valid UTF-8, so the capture journal could not " +
                    "record it for a resume: " + text + ". Rename it, or link to it from a path that " +
                    "is valid UTF-8, and capture it from there.");
}

// Every part of the name is ASCII after sanitising; a long label, model or image file name is cut
// so that the folder name stays within what filesystems accept for one name, with a digest of
// the whole part so that names that differ only past the cut stay apart.
constexpr std::size_t kMaxArchiveDirectoryName = 200;
constexpr std::size_t kMaxHostOrSerial = 64;
constexpr std::size_t kDigestChars = 8;

std::string fitNamePart(const std::string& part, std::size_t room) {
    if (part.size() <= room) return part;
    const std::string digest = core::sha256Hex(part.data(), part.size()).substr(0, kDigestChars);
    return part.substr(0, room - kDigestChars - 1) + "-" + digest;
}

sources::DriveInfo selectSource(const ArchiveOptions& options) {
    if (!options.source_image.empty()) {
        refusePathTheJournalCannotKeep("image file", options.source_image);
        if (!options.source_map.empty()) refusePathTheJournalCannotKeep("ddrescue map", options.source_map);
        sources::DriveInfo image = sources::selectImageFileSource(options.source_image);
        preflightSourceDrive(image, options);
        return image;
    }
    for (const sources::DriveInfo& drive : sources::enumerateDrives()) {
        if (drive.number == options.drive_number) {
            preflightSourceDrive(drive, options);
            return drive;
        }
    }
    throw ToolError("physical drive " + std::to_string(options.drive_number) + " not found");
}

// The refusals that the capture would otherwise meet only inside the archive directory (the
// signer only after the whole imaging), each found while nothing is written.
void preflightCaptureInputs(const ArchiveOptions& options, const std::filesystem::path& archiveDir) {
    if (!options.provenance_dir.empty()) {
        refusePathTheJournalCannotKeep("provenance folder", options.provenance_dir);
        checkProvenanceFolder(archiveDir, options.provenance_dir);
    }
    if (!options.signer_fingerprint.empty()) archive::findSigningCertificate(options.signer_fingerprint);
    if (options.allocation_priority) requireAllocationWorkerStart();
}

// The folder's name comes from --label (else the source and the date): another label gives
// another folder, and nothing of the one there is touched.
std::string existingArchiveDirectory(const std::filesystem::path& archiveDir) {
    return "archive directory already exists: " + core::pathToUtf8(archiveDir) +
           "; choose another --label (or another --out folder)";
}

}  // namespace

std::string archiveDirectoryName(const sources::DriveInfo& drive, const std::string& label) {
    const std::string date = core::utcTimestampNow().substr(0, 10);
    const std::string host = fitNamePart(sanitizeLabel(core::hostName()), kMaxHostOrSerial);
    const std::string serial = fitNamePart(sanitizeLabel(drive.serial), kMaxHostOrSerial);
    const std::string fixed = "archive-" + date + "-" + host + "-" + "-" + serial;
    const std::string subject =
        fitNamePart(sanitizeLabel(label.empty() ? drive.model : label), kMaxArchiveDirectoryName - fixed.size());
    return "archive-" + date + "-" + host + "-" + subject + "-" + serial;
}

std::filesystem::path startArchive(const ArchiveOptions& given) {
    validateArchiveOptions(given);
    // A ddrescue map describes an imported image; beside a drive it is ignored, never applied to
    // sectors that the drive may well read.
    ArchiveOptions options = given;
    if (options.source_image.empty()) options.source_map.clear();
    // A new archive inside another would be files the other's checksum list does not know.
    core::refuseOutputInsideArchive(options.out_dir, "--out");

    const sources::DriveInfo source = selectSource(options);
    if (sources::isImageFileSource(source)) {
        core::logInfo("Target: image file " + core::pathToUtf8(source.devicePath) + " (" +
                      core::formatByteSize(source.size) + ")");
    } else {
        core::logInfo("Target: " + sources::driveName(source) + " " + source.model + " (" +
                      core::formatByteSize(source.size) + ")");
    }
    for (const std::string& note : sources::driveWarnings(source)) core::logWarn("Drive note: " + note);

    // A map that is not the image's is refused before the archive folder exists.
    if (!options.source_map.empty()) loadSourceMap(options.source_map, source.size);

    applyDestinationFindings(captureDestinationFacts(options.out_dir, source, source.size, options),
                             options.allow_destination_on_source, options.allow_low_space);
    preflightPar2Memory(options, source.size);

    const std::filesystem::path archiveDir = options.out_dir / archiveDirectoryName(source, options.label);
    preflightCaptureInputs(options, archiveDir);
    const sources::ArchiveDirectoryRefusal refusal = sources::refuseExistingArchiveDirectory(archiveDir);
    if (refusal.refused) {
        core::emitProblem("archive-directory-already-exists", refusal.title, refusal.detail, refusal.steps);
        throw ToolError(existingArchiveDirectory(archiveDir));
    }

    // From here on nothing is created or opened in the folder through a link planted in it, nor
    // through one put at its name once it is made.
    const core::OutputFolder made(archiveDir, core::OutputFolder::Existing::leftAlone, "--out");
    if (!made.created()) {
        // Made by another process since the check above: never write into an archive that is not ours.
        throw ToolError(existingArchiveDirectory(archiveDir));
    }
    const archive::ArchiveFolderLock held(archiveDir, archive::ArchiveFolderLock::Writer::Capture);
    archive::writeArchiveStatus(archiveDir, "in_progress", "checkpointed archive command started");
    CaptureJournal journal = initializeCaptureJournal(options, source);
    saveCaptureJournal(archiveDir, journal);
    runArchive(archiveDir, source, options, journal, false);
    return archiveDir;
}

}  // namespace ovl::capture
