// The start of a new archive: the options re-checked, the source chosen and preflighted, the
// destination vetted, the archive directory named and created with its first status file and
// journal, then the archive run. Every refusal comes before anything is written.
#pragma once

#include <filesystem>
#include <string>

#include "capture/options/archive_options.h"
#include "sources/drive_info.h"

namespace ovl::capture {

// "archive-" + UTC date + "-" + host + "-" + label or model + "-" + serial, each part sanitised.
std::string archiveDirectoryName(const sources::DriveInfo& drive, const std::string& label);

// Returns the new archive directory after the whole archive run has finished. Throws ToolError,
// among others "--out " + folder + " lies inside the archive directory " + archive + "; choose a
// folder outside it" when the folder, or one above it, holds an archive. A ddrescue map given
// without an image is ignored.
std::filesystem::path startArchive(const ArchiveOptions& options);

}  // namespace ovl::capture
