// What a resume run as root may take from a capture journal. Whoever may write in the archive
// folder may write its journal, so root takes nothing from a journal that anyone but root could
// have written as leave to act beyond the archive: the paths it names outside the folder (the
// image file, its ddrescue map, a provenance folder whose copy did not finish) are not read, the
// drive it describes is not searched for (the fingerprints of a drive's first and last samples can
// be computed from what anyone may learn of its partition table) unless the resume's own --drive
// names it, and the certificate it names is not signed with unless the resume's own command line
// names it.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "capture/journal/capture_journal.h"
#include "capture/resume_request.h"

namespace ovl::capture {

// The paths the journal names outside the archive, each once, in the order the resume reads them.
std::vector<std::string> journalOutsidePaths(const CaptureJournal& journal);

// Run as root (`elevated`), throws ToolError when another user than root could have written the
// journal (the archive folder, as its boundary holds it, or the journal is not root's, or either
// is writable by its group or others) and the journal would lead root beyond the archive: it
// names an outside path (the first is named), it is a drive's and the request names no --drive,
// or it names a signer that the request's --signer does not replace. Changes nothing.
void refuseLeaveFromAForeignJournal(const ResumeRequest& request, const CaptureJournal& journal, bool elevated);

}  // namespace ovl::capture
