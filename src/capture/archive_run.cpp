#include "capture/archive_run.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "archive/archive_guides.h"
#include "archive/archive_status.h"
#include "archive/archive_summary.h"
#include "archive/checksum_list.h"
#include "archive/file_hash.h"
#include "archive/frame_index.h"
#include "archive/manifest_reader.h"
#include "archive/manifest_signing.h"
#include "archive/manifest_writer.h"
#include "base/tool_error.h"
#include "capture/allocation/affected_files.h"
#include "capture/archive_folder/archive_member.h"
#include "capture/capture_payload.h"
#include "capture/committed_chunk_replay.h"
#include "capture/journal/journal_writer.h"
#include "capture/manifest_record.h"
#include "capture/provenance_folder.h"
#include "capture/recovery_guide.h"
#include "capture/rescue/rescue_map.h"
#include "capture/rescue/source_map.h"
#include "capture/run/capture_checkpoints.h"
#include "capture/run/capture_run.h"
#include "core/atomic_file.h"
#include "core/control.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/porcelain.h"
#include "core/text.h"
#include "core/time_text.h"
#include "core/written_files.h"
#include "files/image_catalog_store.h"
#include "integrity/archive_verification.h"
#include "integrity/par2/par2.h"
#include "integrity/par2/par2_progress.h"
#include "platform/durable_file.h"
#include "platform/folder_boundary.h"
#include "sources/capture_source.h"
#include "sources/drive_health_assessment.h"
#include "sources/drive_health_file.h"
#include "sources/drive_health_query.h"

namespace ovl::capture {

namespace {

constexpr std::int32_t kHealthQueryTimeoutMs = 5000;

const std::vector<std::string>& unresponsiveSteps() {
    static const std::vector<std::string> steps = {
        "Unplug the drive, wait a few seconds, and plug it back in -- a different cable, port or enclosure if you "
        "have one. A USB bridge that has locked up needs its power removed to recover.",
        "Run `resume` on this archive directory to continue from the last committed chunk; nothing captured so far "
        "is lost.",
        "If it stops again at the same place after a power-cycle, the drive itself is failing there: try `--rescue "
        "gentle`, and if this is the only copy of something important, a recovery lab."};
    return steps;
}

const std::vector<std::string>& disconnectedSteps() {
    static const std::vector<std::string> steps = {
        "Reconnect the drive -- try a different cable or port if it keeps dropping, and let it cool if it drops "
        "only after running a while.",
        "Run `resume` on this archive directory to continue from the last committed chunk; nothing captured so far "
        "is lost.",
        "Repeated drops under load usually mean the enclosure or USB bridge, not the disk itself."};
    return steps;
}

// An image file has no drive, cable or bridge to mend: it is put back or copied to a sound disk.
const std::vector<std::string>& imageUnreadableSteps() {
    static const std::vector<std::string> steps = {
        "Make the image file readable at the same path again -- put it back if it was moved or cut short; if the "
        "disk under it gives read errors, copy the file to a sound disk and put the copy in its place.",
        "Run `resume` on this archive directory to continue from the last committed chunk; nothing captured so far "
        "is lost."};
    return steps;
}

std::vector<sources::BadRegion> readErrorRegions(const CaptureJournal& journal) {
    std::vector<sources::BadRegion> regions;
    regions.reserve(journal.read_errors.size());
    for (const CaptureReadError& e : journal.read_errors) regions.push_back({e.offset, e.length});
    return regions;
}

// The catch handlers' records: each step is tried on its own so that a failure to record never
// hides the failure being recorded.
void recordFailure(const std::filesystem::path& archiveDir, CaptureJournal& journal, bool journalExists,
                   const std::string& text, const char* statusState, const char* statusDetail, bool statusAlways) {
    if (journalExists) {
        try {
            updateJournalState(archiveDir, journal, CaptureState::Failed, text);
        } catch (const std::exception& e) {
            core::logWarn(std::string("could not record the failure in the capture journal: ") + e.what());
        }
    }
    if (journalExists || statusAlways) {
        try {
            // A capture that stops after its list was built (its closing verify failed) keeps the
            // list in step with the status, so that the next verify names the real fault.
            archive::writeStatusBesideList(archiveDir, statusState, statusDetail);
        } catch (const std::exception& e) {
            core::logWarn(std::string("could not write ARCHIVE_STATUS.txt: ") + e.what());
        }
    }
}

void importKnownUnreadableRegions(const CaptureRun& run) {
    const std::filesystem::path& archiveDir = run.archiveDir;
    const sources::DriveInfo& drive = run.drive;
    const ArchiveOptions& options = run.options;
    CaptureJournal& journal = run.journal;
    for (const sources::BadRegion& region : drive.knownBadRegions) {
        journal.addReadError(region, 0, "acquisition error recorded by the source image container");
    }
    if (!drive.knownBadRegions.empty()) {
        updateJournalState(archiveDir, journal, CaptureState::Capturing,
                           "source container acquisition errors imported");
    }
    if (!options.source_map.empty()) {
        const std::vector<sources::BadRegion> regions = loadSourceMap(options.source_map, drive.size);
        importSourceMapRegions(journal, regions);
        updateJournalState(archiveDir, journal, CaptureState::Capturing, "ddrescue map imported");
        core::logInfo("Imported " + std::to_string(regions.size()) + " unreadable region(s) from " +
                      core::pathToUtf8(options.source_map));
    }
}

std::optional<sources::DriveHealthEvidence> recordHealthBefore(const std::filesystem::path& archiveDir,
                                                               const sources::DriveInfo& drive) {
    sources::DriveHealthEvidence evidence;
    evidence.schemaVersion = 1;
    platform::FileStatus status;
    const int statusError = platform::fileStatusRefusingLinks(archiveDir / "drive-health.toml", status);
    // Taken for absent, the first run's before-snapshot would be overwritten.
    if (statusError != 0) throwMemberError(statusError, "cannot check for drive-health.toml");
    if (status.kind != platform::FileStatus::Kind::missing) {
        // A resume keeps the first run's before-snapshot.
        evidence = sources::readDriveHealthFile(archiveDir);
    }
    evidence.mediaKind = drive.mediaKind;
    evidence.bus = drive.bus;
    if (!evidence.before) {
        evidence.before = sources::queryDriveHealth(static_cast<std::uint32_t>(drive.number), kHealthQueryTimeoutMs);
        evidence.assessment = sources::summarizeDriveHealth(evidence);
        sources::writeDriveHealthFile(archiveDir, evidence);
    }
    return evidence;
}

// The copy of the provenance folder while the journal names it unfinished. A resume starts it
// again from nothing, as the journal cannot tell which files the stopped run copied whole. The
// journal records the finished copy file by file; a resume after it takes those files back as
// its own.
void copyPendingProvenance(const CaptureRun& run, bool resume) {
    const std::filesystem::path& archiveDir = run.archiveDir;
    CaptureJournal& journal = run.journal;
    const std::string pending = journal.options.provenance_copy_pending;
    if (pending.empty()) {
        if (resume) claimCopiedProvenance(archiveDir, journal.provenance_files);
        return;
    }
    if (!resume) {
        journal.provenance_files = copyProvenanceFolder(archiveDir, run.options.provenance_dir);
    } else {
        try {
            journal.provenance_files = redoProvenanceCopy(archiveDir, core::pathFromUtf8(pending));
        } catch (const ToolError& e) {
            throw ToolError("cannot resume: the copy of the provenance folder " + pending +
                            " into provenance/ did not finish, and copying it again failed (" + e.what() +
                            "). Make the folder whole and readable at that path, then resume again.");
        }
    }
    journal.options.provenance_copy_pending.clear();
    updateJournalState(archiveDir, journal, CaptureState::Capturing, "provenance folder copied");
}

// Where a resume takes up the capture: what earlier runs committed and what is left to read.
std::string resumePoint(const CaptureJournal& journal) {
    const std::uint64_t size = journal.source.size_bytes;
    const std::uint64_t committed = journal.raw_committed;
    std::string line = "Resume point: " + core::formatByteSize(committed) + " (" + std::to_string(committed) +
                       " bytes) already committed in " + std::to_string(journal.chunks.size()) + " part(s); ";
    if (committed >= size) return line + "nothing left to read of " + core::formatByteSize(size);
    return line + core::formatByteSize(size - committed) + " of " + core::formatByteSize(size) + " left to read";
}

// What the run knows of the source before reading it: on a resume the read errors found so far
// (announced again) and the reconciled map; on a fresh start the regions the source's container
// or map records as unreadable. Then the provenance folder, unless an earlier run copied it.
void prepareRun(const CaptureRun& run, bool resume) {
    CaptureJournal& journal = run.journal;
    core::logInfo(std::string(resume ? "Resuming" : "Starting") + " archive " + journal.archive_id + " from " +
                  captureSourceName(run.drive));
    if (resume) {
        core::logInfo(resumePoint(journal));
        std::uint64_t position = 0;
        for (const CaptureReadError& e : journal.read_errors) core::emitReadError(e.offset, e.length, ++position);
        reconcileSourceMapOnResume(run.archiveDir, journal, run.drive.size);
    } else {
        importKnownUnreadableRegions(run);
    }
    copyPendingProvenance(run, resume);
}

// Takes the drive's health after the capture; returns the hash of the health file, empty when no
// health is recorded.
std::string recordHealthAfter(const std::filesystem::path& archiveDir, const sources::DriveInfo& drive,
                              std::optional<sources::DriveHealthEvidence>& health) {
    core::emitPhase("health", 3, 7);
    if (!health) return {};
    health->after = sources::queryDriveHealth(static_cast<std::uint32_t>(drive.number), kHealthQueryTimeoutMs);
    health->assessment = sources::summarizeDriveHealth(*health);
    sources::writeDriveHealthFile(archiveDir, *health);
    return archive::sha256File(archiveDir / "drive-health.toml");
}

// The drive's files that the read errors touched, for the manifest; an image file has none that
// can be mapped.
void addAffectedFiles(const sources::DriveInfo& drive, const CaptureJournal& journal,
                      archive::ArchiveManifest& record) {
    if (journal.read_errors.empty() || sources::isImageFileSource(drive)) return;
    for (const AffectedFile& file : findFilesAffectedByReadErrors(drive.number, readErrorRegions(journal))) {
        std::uint64_t bad = 0;
        for (const sources::BadRegion& region : file.regions) bad += region.length;
        record.affected_files.push_back({file.volume, file.path, file.file_size, bad});
    }
}

// The frame index only speeds up seeking: the archive is complete without it.
void writeOptionalFrameIndex(const std::filesystem::path& archiveDir, const archive::ArchiveManifest& record) {
    try {
        archive::writeFrameIndex(archiveDir, archive::buildFrameIndex(archiveDir, record));
    } catch (const ToolError& e) {
        platform::removeFileIfPossible(archiveDir / "image.index");
        core::forgetWrittenFile(archiveDir / "image.index");
        core::logWarn(std::string("could not write the optional frame index (") + e.what() +
                      "). The archive is complete and verifiable without it; seeking into the image will decompress "
                      "from the start of a chunk instead.");
    }
}

void signOrUnsignManifest(const std::filesystem::path& archiveDir, const ArchiveOptions& options) {
    if (!options.signer_fingerprint.empty()) {
        core::emitPhase("signature", 5, 7);
        archive::signManifest(archiveDir, options.signer_fingerprint);
    } else {
        platform::removeFileIfPossible(archiveDir / "manifest.toml.p7s");
        core::forgetWrittenFile(archiveDir / "manifest.toml.p7s");
    }
}

// The completed journal stays until the checksum list exists: a crash before that point leaves
// a journal from which a resume can finish the archive.
void markJournalComplete(const std::filesystem::path& archiveDir, CaptureJournal& journal) {
    journal.state = CaptureState::Complete;
    journal.state_detail = "archive payload and recovery metadata complete";
    journal.updated_utc = core::utcTimestampNow();
    saveCaptureJournal(archiveDir, journal);
    platform::removeFileIfPossible(archiveDir / "capture.map");
    core::forgetWrittenFile(archiveDir / "capture.map");
    platform::removeFileIfPossible(archiveDir / "capture-rescue.raw.partial");
    core::forgetWrittenFile(archiveDir / "capture-rescue.raw.partial");
}

// The status, rescue map, summary and checksum list of the finished archive. Returns what the
// list hashed, so that a second list hashes only what changed in between.
archive::ChecksumListDigests writeClosingRecords(const CaptureRun& run) {
    const std::filesystem::path& archiveDir = run.archiveDir;
    const sources::DriveInfo& drive = run.drive;
    const CaptureJournal& journal = run.journal;
    core::emitPhase("sha256-list", 6, 7);
    archive::writeArchiveStatus(
        archiveDir, "complete",
        run.options.skip_verify ? "created with --skip-verify" : "created and ready for verify");
    const std::string command = sources::isImageFileSource(drive)
                                    ? std::string("ostrandvale-cli archive --from-image")
                                    : "ostrandvale-cli archive --drive " + std::to_string(drive.number);
    writeRescueMap(archiveDir / "rescue.map", journal.raw_committed, readErrorRegions(journal), command);
    archive::writeSummaryFile(archiveDir, archive::readManifest(archiveDir));
    // Every chunk part was hashed as it was written, or, when an earlier run wrote it, checked
    // against its recorded digest as this run resumed: the list takes those digests instead of
    // reading the parts again.
    archive::ChecksumListDigests listed;
    for (const archive::ChunkRecord& chunk : journal.chunks) {
        archive::noteWrittenDigest(listed, archiveDir, chunk.filename, chunk.compressed_size, chunk.sha256);
    }
    archive::buildChecksumListUnguarded(archiveDir, &listed);
    return listed;
}

void removeCompletedJournal(const std::filesystem::path& archiveDir) {
    const std::filesystem::path journal = captureJournalPath(archiveDir);
    platform::FileStatus status;
    int error = platform::fileStatus(journal, status);
    if (error == 0 && status.kind == platform::FileStatus::Kind::missing) {
        throw ToolError("failed to remove completed capture journal: the file is missing");
    }
    if (error == 0) error = platform::removeFile(journal);
    if (error != 0) throwMemberError(error, "failed to remove completed capture journal");
}

// The catalog of the files inside the image is optional: its failure is noted in the archive,
// whose checksum list is then brought up to date.
void saveOptionalImageCatalog(const std::filesystem::path& archiveDir, archive::ChecksumListDigests& listed) {
    try {
        const files::ImageCatalog catalog =
            files::saveImageCatalog(archiveDir, core::executableDirectory() / "ostrandvale-cli", nullptr, &listed);
        core::logInfo("Image catalog: " + std::to_string(catalog.entries.size()) + " entries" +
                      (catalog.partial ? "; some metadata unavailable" : ""));
    } catch (const CancelledError&) {
        throw;
    } catch (const std::exception& e) {
        core::logWarn(std::string("Optional image catalog unavailable: ") + e.what());
        core::writeStringAtomically(
            archiveDir / files::kImageCatalogUnavailableName,
            std::string("The disk image is preserved. File catalog generation did not complete: ") + e.what() +
                "\nRun index-image later from an ordinary user session.\n",
            "catalog status");
        archive::buildChecksumListUnguarded(archiveDir, &listed);
    }
}

void verifyFinishedArchive(const std::filesystem::path& archiveDir, const ArchiveOptions& options) {
    core::emitPhase("verify", 7, 7);
    if (options.skip_verify) return;
    const integrity::VerifyResult verified = integrity::runVerify(archiveDir, false);
    core::logInfo("Verify OK: " + std::to_string(verified.files_checked) + " files, " +
                  std::to_string(verified.par2_healthy) + "/" + std::to_string(verified.par2_sets) +
                  " PAR2 sets healthy");
}

// The whole run: the capture, then the finalisation that turns its committed chunks into a
// finished archive. `journalExists` turns false once the completed journal is deleted.
void captureAndFinalize(CaptureRun& run, bool resume, bool& journalExists) {
    const std::filesystem::path& archiveDir = run.archiveDir;
    const sources::DriveInfo& drive = run.drive;
    const ArchiveOptions& options = run.options;
    CaptureJournal& journal = run.journal;
    prepareRun(run, resume);
    std::optional<sources::DriveHealthEvidence> health;
    if (!options.skip_drive_health && !sources::isImageFileSource(drive))
        health = recordHealthBefore(archiveDir, drive);

    std::function<void()> resumed;
    if (resume) {
        // The status of the run that stopped stays until the earlier parts have proved sound.
        resumed = [&archiveDir] { archive::writeArchiveStatus(archiveDir, "in_progress", "capture resumed"); };
    }
    const ImagingOutcome outcome = capturePayload(run, resumed);

    const std::string healthHash = recordHealthAfter(archiveDir, drive, health);
    archive::ArchiveManifest record =
        buildManifestRecord(journal, outcome, healthHash, health, options.signer_fingerprint);
    addAffectedFiles(drive, journal, record);
    core::emitPhase("manifest", 4, 7);
    archive::writeManifest(archiveDir, record);
    writeOptionalFrameIndex(archiveDir, record);
    signOrUnsignManifest(archiveDir, options);
    archive::writeArchiveGuides(archiveDir, findPackagedRecoveryGuide());
    generateRecoveryRecords(archiveDir, journal);

    markJournalComplete(archiveDir, journal);
    archive::ChecksumListDigests listed = writeClosingRecords(run);
    removeCompletedJournal(archiveDir);
    journalExists = false;
    saveOptionalImageCatalog(archiveDir, listed);
    verifyFinishedArchive(archiveDir, options);
    core::logInfo("Archive complete: " + core::pathToUtf8(archiveDir));
}

}  // namespace

std::string captureSourceName(const sources::DriveInfo& drive) {
    if (sources::isImageFileSource(drive)) return "image file " + core::pathToUtf8(drive.devicePath);
    return sources::driveName(drive);
}

void generateRecoveryRecords(const std::filesystem::path& archiveDir, const CaptureJournal& journal) {
    core::emitPhase("par2", 4, 7);
    if (journal.options.skip_par2) {
        core::logWarn("Skipping PAR2 generation (--skip-par2)");
        return;
    }
    const std::uint64_t n = journal.chunks.size();
    core::ProgressThrottle throttle;
    for (std::uint64_t i = 0; i < n; ++i) {
        core::throwIfCancelled("PAR2 generation");
        const std::filesystem::path chunkPath = archiveDir / core::pathFromUtf8(journal.chunks[i].filename);
        std::function<void(double)> progress;
        if (core::porcelainMode()) {
            progress = [i, n, &throttle](double percent) {
                integrity::par2::reportPar2Progress(percent, i, n, throttle);
            };
        }
        integrity::par2::Par2::create(archiveDir, {chunkPath}, journal.options.par2_redundancy_percent, progress);
        if (core::porcelainMode()) {
            core::emitProgress("par2", static_cast<double>(i + 1) * 100.0 / static_cast<double>(n), i + 1, n);
        }
    }
}

std::filesystem::path runArchive(const std::filesystem::path& archiveDir, const sources::DriveInfo& drive,
                                 const ArchiveOptions& options, CaptureJournal& journal, bool resume) {
    core::ArchiveLogScope log(archiveDir);
    bool journalExists = true;
    CaptureRun run(archiveDir, drive, options, journal);
    try {
        // The dispatcher reports the error once this log is closed; the archive's own log must
        // still tell how its run ended, in the dispatcher's words.
        try {
            captureAndFinalize(run, resume, journalExists);
        } catch (const CancelledError& e) {
            core::writeArchiveLogOnly("ERROR", e.what());
            throw;
        } catch (const ToolError& e) {
            core::writeArchiveLogOnly("ERROR", e.what());
            throw;
        } catch (const std::exception& e) {
            core::writeArchiveLogOnly("ERROR", std::string("unexpected: ") + e.what());
            throw;
        }
    } catch (const CommittedChunkError&) {
        // Found before the source is read again: the journal and status stay as the
        // interrupted run left them, so the refusal changes nothing that a later resume trusts.
        throw;
    } catch (const CancelledError& e) {
        recordFailure(archiveDir, journal, journalExists, e.what(), "interrupted",
                      "capture is resumable from its last committed chunk", false);
        throw;
    } catch (const SourceUnresponsiveError& e) {
        recordFailure(archiveDir, journal, journalExists, e.what(), "interrupted",
                      "the source drive stopped answering; reconnect or power-cycle it and resume", false);
        core::emitProblem("source-unresponsive", "The source drive stopped answering", e.what(), unresponsiveSteps());
        throw;
    } catch (const DeviceDisconnectedError& e) {
        // Callers key on the problem's code alone; the words follow what the source is.
        if (sources::isImageFileSource(drive)) {
            recordFailure(archiveDir, journal, journalExists, e.what(), "interrupted",
                          "the image file could not be read; restore it and resume", false);
            core::emitProblem("source-disconnected", "The image file could not be read", e.what(),
                              imageUnreadableSteps());
        } else {
            recordFailure(archiveDir, journal, journalExists, e.what(), "interrupted",
                          "the source drive disconnected; reconnect it and resume", false);
            core::emitProblem("source-disconnected", "The source drive disconnected", e.what(), disconnectedSteps());
        }
        throw;
    } catch (const std::exception& e) {
        recordFailure(archiveDir, journal, journalExists, e.what(), "failed", e.what(), true);
        throw;
    }
    return archiveDir;
}

}  // namespace ovl::capture
