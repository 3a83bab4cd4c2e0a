#include "capture/resume_archive.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "archive/archive_folder_lock.h"
#include "archive/archive_owners.h"
#include "archive/signing_certificate.h"
#include "base/tool_error.h"
#include "capture/archive_folder/archive_member.h"
#include "capture/archive_run.h"
#include "capture/destination_vetting.h"
#include "capture/foreign_journal.h"
#include "capture/journal/capture_source_identity.h"
#include "capture/journal/journal_option_rules.h"
#include "capture/journal/journal_reader.h"
#include "capture/journal/journal_reconciliation.h"
#include "capture/journal/journal_record_rules.h"
#include "capture/journal/journal_writer.h"
#include "capture/options/capture_option_table.h"
#include "capture/par2_memory_preflight.h"
#include "capture/resume_source.h"
#include "core/inherited_ownership.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/time_text.h"
#include "platform/elevation.h"
#include "platform/folder_boundary.h"

namespace ovl::capture {
namespace {

// A finished archive keeps its manifest and no journal: there is nothing to resume, which is
// worth saying in those words rather than as a missing journal.
void refuseFinishedArchive(const std::filesystem::path& archiveDir) {
    // Anything unclear (a link included) is left to the reading of the journal to report.
    platform::FileStatus journal;
    platform::FileStatus manifest;
    if (platform::fileStatusRefusingLinks(captureJournalPath(archiveDir), journal) != 0 ||
        journal.kind != platform::FileStatus::Kind::missing) {
        return;
    }
    if (platform::fileStatusRefusingLinks(archiveDir / "manifest.toml", manifest) != 0 ||
        manifest.kind != platform::FileStatus::Kind::regular) {
        return;
    }
    throw ToolError("the archive in " + core::pathToUtf8(archiveDir) +
                    " is complete: it has its manifest.toml and no capture journal, so nothing is left to resume. "
                    "Use verify to check it.");
}

// The same space check as at the start of a capture, for what is still to be written: the rest of
// the source and the PAR2 sets of every part (those of the committed parts are written at the end
// too). The destination was accepted when the capture started, also when it shares the source's
// disk; only --allow-low-space overrides a shortage here.
void checkResumeDestination(const std::filesystem::path& archiveDir, const sources::DriveInfo& source,
                            const CaptureJournal& journal, const ArchiveOptions& options) {
    const std::uint64_t remaining =
        journal.source.size_bytes > journal.raw_committed ? journal.source.size_bytes - journal.raw_committed : 0;
    // The folder the capture was started in, as at the start: the write probe stays out of the archive.
    // A ".." after a name that may be a link is the kernel's to resolve, so the folder above is "..".
    std::filesystem::path folder = core::absolutePathOrGiven(archiveDir);
    if (folder.filename() == "..") {
        folder /= "..";
    } else if (folder.has_parent_path()) {
        folder = folder.parent_path();
    }
    sources::DestinationFacts facts = captureDestinationFacts(folder, source, remaining, options);
    if (facts.estimateKnown && !options.skip_par2) {
        std::uint64_t committed = 0;
        for (const archive::ChunkRecord& chunk : journal.chunks) committed += chunk.compressed_size;
        const std::uint64_t par2 =
            sources::estimateArchiveBytes(committed, options.par2_redundancy_percent) - committed;
        facts.estimatedArchiveBytes += std::min(par2, UINT64_MAX - facts.estimatedArchiveBytes);
    }
    applyDestinationFindings(facts, true, options.allow_low_space);
}

}  // namespace

ArchiveOptions optionsFromJournal(const CaptureJournal& journal) {
    const CaptureJournalOptions& j = journal.options;
    ArchiveOptions o;
    capture_options::copyFromJournal(j, o);
    o.drive_number = journal.source.drive_number;
    o.zstd_level = j.compression_level;
    o.zstd_threads = j.compression_workers;
    o.zstd_long = j.compression_long_distance ? LongMatchingMode::On : LongMatchingMode::Off;
    // The reader refuses values above the signed range.
    o.max_consecutive_block_failures = static_cast<std::int32_t>(j.max_consecutive_block_failures);
    o.rescue_mode = parseRescueMode(j.rescue_mode);
    o.consistency_mode = sources::parseConsistencyMode(j.consistency_mode);
    if (!j.source_image.empty()) o.source_image = core::pathFromUtf8(j.source_image);
    return o;
}

ArchiveOptions resumeOptions(const CaptureJournal& journal, const ResumeRequest& request) {
    ArchiveOptions options = optionsFromJournal(journal);
    options.allow_low_space = request.allowLowSpace;
    // The journal lies in a folder its owner may write: leave to read the system drive comes
    // from this command line alone.
    options.allow_system_drive = request.allowSystemDrive;
    if (!request.signer.empty()) options.signer_fingerprint = request.signer;
    return options;
}

std::filesystem::path resumeArchive(const ResumeRequest& request) {
    if (request.archiveDir.empty()) throw ToolError("resume requires an archive directory");
    const std::filesystem::path& archiveDir = request.archiveDir;
    // Links planted in the folder while the capture was paused or stopped are never followed.
    const platform::FolderBoundary boundary(archiveDir);
    // A folder that holds no capture at all (no journal, no manifest) is named as such, whoever
    // asks: the question of who may change it comes with the lock, once there is an archive.
    platform::FileStatus journalStatus;
    platform::FileStatus manifestStatus;
    if (platform::fileStatusRefusingLinks(captureJournalPath(archiveDir), journalStatus) == 0 &&
        journalStatus.kind == platform::FileStatus::Kind::missing &&
        platform::fileStatusRefusingLinks(archiveDir / "manifest.toml", manifestStatus) == 0 &&
        manifestStatus.kind == platform::FileStatus::Kind::missing) {
        readCaptureJournal(archiveDir);
    }
    const archive::ArchiveFolderLock held(archiveDir, archive::ArchiveFolderLock::Writer::Capture);

    refuseFinishedArchive(archiveDir);
    // Nothing in the folder is taken at its word before its owner is known to count.
    archive::requireOwnArchiveFiles(archiveDir);
    CaptureJournal journal = readCaptureJournal(archiveDir);
    // The committed parts are checked, and what a journal that another user could have written
    // would have root do is refused, before anything in the folder changes.
    checkCommittedChunks(archiveDir, journal);
    refuseLeaveFromAForeignJournal(request, journal, platform::isProcessElevated());
    // What the journal's owner could have changed while the capture was stopped gets no further
    // than the command line, or the capture itself, would have let it.
    requireCommandLineOptionValues(journal);
    requireRecordedValues(journal);

    // What the resume writes into the archive is its owner's, as the journal is.
    const core::ArchiveOwnershipScope ownership(archiveDir, captureJournalPath(archiveDir).filename());
    const std::vector<std::string> removed = reconcileCaptureJournal(archiveDir, journal, true);
    if (!removed.empty()) {
        core::logWarn("Removed " + std::to_string(removed.size()) + " incomplete capture artifact(s) before resume");
    }
    const ArchiveOptions options = resumeOptions(journal, request);
    // A new signer is the user's word on this archive: it is kept even when the source is then
    // refused, so that the next attempt signs with it too.
    if (!request.signer.empty()) {
        journal.options.signer_fingerprint = request.signer;
        journal.updated_utc = core::utcTimestampNow();
        saveCaptureJournal(archiveDir, journal);
    }
    const sources::DriveInfo source = selectResumeSource(journal, request, options);
    // The manifest names the image's format as the image is read now, not as its journal says:
    // the journal's owner may have written any word the image readers give there.
    if (const std::string format = imageContainerFormat(source);
        !format.empty() && journal.options.source_image_format != format) {
        if (!journal.options.source_image_format.empty()) {
            core::logWarn("The capture journal names the image's format as " + journal.options.source_image_format +
                          ", but the image reads as " + format + "; the archive records " + format);
        }
        journal.options.source_image_format = format;
    }
    // Once the leftovers are gone, the space they held counts as free.
    checkResumeDestination(archiveDir, source, journal, options);
    preflightPar2Memory(options, source.size);
    // The signing certificate is looked for now rather than after the imaging.
    if (!options.signer_fingerprint.empty()) archive::findSigningCertificate(options.signer_fingerprint);
    return runArchive(archiveDir, source, options, journal, true);
}

}  // namespace ovl::capture
