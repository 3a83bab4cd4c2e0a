// The checks of the chosen source drive against the capture's options, before anything is
// written.
#pragma once

#include "capture/options/archive_options.h"
#include "sources/drive_info.h"

namespace ovl::capture {

// The rules in order; the first broken one throws ToolError with its message.
void preflightSourceDrive(const sources::DriveInfo& drive, const ArchiveOptions& options);

// One of those rules: an image file has no volumes to take snapshots of.
void refuseSnapshotOfImageFile(const sources::DriveInfo& drive, sources::ConsistencyMode mode);

}  // namespace ovl::capture
