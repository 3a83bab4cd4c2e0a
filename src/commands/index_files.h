// The index-files command: the SHA-256 of every file of the archive's image as a read-only mount
// of it shows them, recorded in the archive as "files.sha256" with a fresh checksum list and a
// verify pass. It runs with whatever rights the user has.
#pragma once

#include "commands/options.h"

namespace ovl::commands {

// "index-files <archive-dir> <mounted-root>" returns 0; every failure throws, and from the
// chunk check on it is also recorded in "ARCHIVE_STATUS.txt".
int cmdIndexFiles(const Args& args);

}  // namespace ovl::commands
