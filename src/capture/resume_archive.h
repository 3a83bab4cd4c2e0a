// Continuing an interrupted capture in its archive directory: the journal is read strictly and
// reconciled with the directory, the options are rebuilt from it, the source is found again and
// matched, and the same archive run as a fresh capture continues at the first uncommitted byte.
#pragma once

#include <filesystem>

#include "capture/journal/capture_journal.h"
#include "capture/options/archive_options.h"
#include "capture/resume_request.h"

namespace ovl::capture {

// The options a resume continues with: everything the journal records of the first run's
// choices. Throws ToolError for an unknown rescue or consistency word.
ArchiveOptions optionsFromJournal(const CaptureJournal& journal);

// optionsFromJournal with what only the resume's own command line decides: the low-space and
// system-drive overrides and a new signer.
ArchiveOptions resumeOptions(const CaptureJournal& journal, const ResumeRequest& request);

// Runs the resume and returns the archive directory. Throws ToolError or CancelledError.
std::filesystem::path resumeArchive(const ResumeRequest& request);

}  // namespace ovl::capture
