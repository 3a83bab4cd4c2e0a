// The paths outside its archive folder that a capture journal leads a resume to read (the image
// file, its ddrescue map, a provenance folder whose copy did not finish), and whether root may
// take them from it. Whoever may write in the archive folder may write its journal: root reads
// what it names only when no one but root could have written it.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "capture/journal/capture_journal.h"

namespace ovl::capture {

// The paths the journal names outside the archive, each once, in the order the resume reads them.
std::vector<std::string> journalOutsidePaths(const CaptureJournal& journal);

// Run as root (`elevated`), throws ToolError naming the first outside path when another user
// than root could have written the journal: the archive folder (as its boundary holds it) or
// the journal is not root's, or the folder is writable by its group or others. Changes nothing.
void refuseOutsidePathsOfAForeignJournal(const std::filesystem::path& archiveDir, const CaptureJournal& journal,
                                         bool elevated);

}  // namespace ovl::capture
