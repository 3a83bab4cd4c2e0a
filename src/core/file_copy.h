// Copying one file through the platform's file functions, so that a source inside an archive
// folder is read below the folder's boundary like every other archive file.
#pragma once

#include <filesystem>

namespace ovl::core {

// Copies the bytes of `from` into the new file `to` (which must not exist yet: EEXIST), with the
// mode `from` has. 0 or the error of the failed call; a link inside an archive folder is refused
// as the platform refuses it. A partly written `to` is left for the caller. A cancel ends the copy
// between blocks (CancelledError, core/limited_read.h).
int copyFileExclusive(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace ovl::core
