// What stands at an archive member's path, looked at as the program always looked at it: a link
// is looked through, but only by an open, so that inside an archive folder's boundary it is
// refused rather than followed.
#pragma once

#include <filesystem>

#include "platform/folder_boundary.h"

namespace ovl::integrity {

// platform::fileStatus, except for a link: inside a boundary the open refuses it (throughLink);
// outside one the status is that of the file it leads to (regular, with its size) or the open's
// error.
int memberStatus(const std::filesystem::path& path, platform::FileStatus& out);

}  // namespace ovl::integrity
