#include "capture/archive_start.h"

#include <limits>
#include <vector>

#include "archive/archive_status.h"
#include "capture/archive_directory_lock.h"
#include "capture/archive_run.h"
#include "capture/capture_journal_start.h"
#include "capture/capture_payload.h"
#include "capture/par2_memory_preflight.h"
#include "capture/source_preflight.h"
#include "core/atomic_file.h"
#include "core/identity.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/porcelain.h"
#include "core/text.h"
#include "core/time_text.h"
#include "core/tool_error.h"
#include "sources/capture_source.h"
#include "sources/destination_checks.h"
#include "sources/drive_enumeration.h"
#include "sources/drive_notes.h"

namespace ovl {
namespace fs = std::filesystem;

namespace {

DriveInfo selectSource(const ArchiveOptions& options) {
    if (!options.source_image.empty()) {
        DriveInfo image = selectImageFileSource(options.source_image);
        preflightSourceDrive(image, options);
        return image;
    }
    for (const DriveInfo& drive : enumerateDrives()) {
        if (drive.number == options.drive_number) {
            preflightSourceDrive(drive, options);
            return drive;
        }
    }
    throw ToolError("physical drive " + std::to_string(options.drive_number) + " not found");
}

void vetDestination(const ArchiveOptions& options, const DriveInfo& source) {
    DestinationFacts facts = estimateDestinationSpace(options.out_dir, source.number, source.size,
                                                      options.par2_redundancy_percent, options.chunk_size);
    if (options.allocation_priority && facts.estimateKnown) {
        // Room for the priority cache, which can hold the whole source.
        if (facts.estimatedArchiveBytes > std::numeric_limits<std::uint64_t>::max() - source.size) {
            throw ToolError("allocation-priority space estimate overflow");
        }
        facts.estimatedArchiveBytes += source.size;
    }
    for (const DestinationFinding& finding : destinationPreflight(facts)) {
        if (finding.advisory) {
            logWarn("Destination: " + finding.detail);
        } else if ((finding.code == "destination-on-source" && options.allow_destination_on_source) ||
                   (finding.code == "destination-space" && options.allow_low_space)) {
            logWarn("Destination (overridden): " + finding.detail);
        } else {
            std::string message = "destination check failed: " + finding.detail;
            if (finding.code == "destination-on-source") message += ". Use --allow-destination-on-source to proceed anyway";
            if (finding.code == "destination-space") message += ". Use --allow-low-space to proceed anyway";
            throw ToolError(message);
        }
    }
}

}  // namespace

std::string archiveDirectoryName(const DriveInfo& drive, const std::string& label) {
    const std::string date = utcTimestampNow().substr(0, 10);
    const std::string subject = sanitizeLabel(label.empty() ? drive.model : label);
    return "archive-" + date + "-" + sanitizeLabel(hostName()) + "-" + subject + "-" + sanitizeLabel(drive.serial);
}

fs::path startArchive(const ArchiveOptions& options) {
    validateArchiveOptions(options);
    refuseUnavailableCaptureModes(options);

    const DriveInfo source = selectSource(options);
    if (isImageFileSource(source)) {
        logInfo("Target: image file " + pathToUtf8(source.devicePath) + " (" + formatByteSize(source.size) + ")");
    } else {
        logInfo("Target: PhysicalDrive" + std::to_string(source.number) + " " + source.model + " (" +
                formatByteSize(source.size) + ")");
    }
    for (const std::string& note : driveWarnings(source)) logWarn("Drive note: " + note);

    vetDestination(options, source);
    preflightPar2Memory(options, source.size);

    const fs::path archiveDir = options.out_dir / archiveDirectoryName(source, options.label);
    const ArchiveDirectoryRefusal refusal = refuseExistingArchiveDirectory(archiveDir);
    if (refusal.refused) {
        emitProblem("archive-directory-already-exists", refusal.title, refusal.detail, refusal.steps);
        throw ToolError("archive directory already exists: " + pathToUtf8(archiveDir));
    }

    if (!ensureDirectory(archiveDir)) {
        // Made by another process since the check above: never write into an archive that is not ours.
        throw ToolError("archive directory already exists: " + pathToUtf8(archiveDir));
    }
    const ArchiveDirectoryLock held(archiveDir);
    writeArchiveStatus(archiveDir, "in_progress", "checkpointed archive command started");
    CaptureJournal journal = initializeCaptureJournal(options, source);
    saveCaptureJournal(archiveDir, journal);
    runArchive(archiveDir, source, options, journal, false);
    return archiveDir;
}

}  // namespace ovl
