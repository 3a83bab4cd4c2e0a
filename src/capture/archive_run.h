// One archive run, fresh or resumed: the capture, then the finalisation that turns committed
// chunks into a finished archive (manifest, frame index, signature, guides, PAR2 sets, status,
// rescue map, summary, checksum list, image catalog, verify pass), with every failure recorded
// in the journal and the status file.
#pragma once

#include <filesystem>

#include "capture/journal/capture_journal.h"
#include "capture/options/archive_options.h"
#include "sources/drive_info.h"

namespace ovl::capture {

// Returns the archive directory. Errors propagate after the journal and status record them.
std::filesystem::path runArchive(const std::filesystem::path& archiveDir, const sources::DriveInfo& drive,
                                 const ArchiveOptions& options, CaptureJournal& journal, bool resume);

// One PAR2 set beside each committed chunk (none with skip_par2).
void generateRecoveryRecords(const std::filesystem::path& archiveDir, const CaptureJournal& journal);

// How the log names the source: "image file " + path, or the drive's name (driveName).
std::string captureSourceName(const sources::DriveInfo& drive);

}  // namespace ovl::capture
