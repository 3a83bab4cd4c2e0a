/*
 * Judges a source drive by its listed properties and the capture options, without reading its
 * content. preflightSourceDrive goes from the drive's state and the system-drive rules through the
 * consistency mode to the geometry, and stops at the first rule broken. It changes nothing, so it
 * can be run on several candidates in turn.
 */
#include "capture/source_preflight.h"

#include <string>

#include "base/tool_error.h"
#include "sources/capture_source.h"

namespace ovl::capture {
namespace {

constexpr std::uint32_t kOpticalSectorSize = 2048;

}  // namespace

void refuseSnapshotOfImageFile(const sources::DriveInfo& drive, sources::ConsistencyMode mode) {
    if (sources::isImageFileSource(drive) && mode == sources::ConsistencyMode::Snapshot) {
        throw ToolError("snapshot consistency does not apply to an image file");
    }
}

void preflightSourceDrive(const sources::DriveInfo& drive, const ArchiveOptions& options) {
    // Comes first because the later rules judge properties the drive reports.
    if (drive.unresponsive) {
        throw ToolError(sources::driveName(drive) + " is not answering device queries; reconnect it and try again");
    }
    if (drive.isSystem && !options.allow_system_drive) {
        throw ToolError("refusing to archive the system drive (" + sources::driveName(drive) +
                        "). Pass --allow-system-drive to override.");
    }
    // The override alone is not enough: a system drive that was allowed above is still refused in
    // a mode that locks volumes.
    if (drive.isSystem && !sources::isNonLockingConsistencyMode(options.consistency_mode)) {
        throw ToolError(
            "a system drive cannot be locked and dismounted; use both --allow-system-drive and "
            "--consistency snapshot (Windows) or live");
    }
    refuseSnapshotOfImageFile(drive, options.consistency_mode);
    const bool optical = drive.mediaKind == sources::MediaKind::optical;
    // Floppies share the snapshot ban with optical media but not the sector size rule below.
    if ((optical || drive.mediaKind == sources::MediaKind::floppy) &&
        options.consistency_mode == sources::ConsistencyMode::Snapshot) {
        throw ToolError(
            "snapshot capture is unavailable for optical and floppy media; choose strict, best-effort "
            "or live");
    }
    if (optical && drive.sectorSize != kOpticalSectorSize) {
        throw ToolError(
            "optical capture requires exposed 2048-byte data sectors; audio and raw track formats need "
            "a specialist disc-imaging tool");
    }
    // Must precede the chunk rule, whose remainder would otherwise divide by a zero sector size.
    if (drive.size == 0 || drive.sectorSize == 0) throw ToolError("drive reports invalid geometry; cannot archive");
    // With 4096-byte sectors, 1048576 passes as 256 sectors and 6144 fails with 2048 left over. A
    // chunk size of 0 has no remainder, so the less-than test is what rejects it.
    if (options.chunk_size < drive.sectorSize || options.chunk_size % drive.sectorSize != 0) {
        throw ToolError("chunk size must be a positive multiple of the source logical sector size");
    }
}

}  // namespace ovl::capture
