// What stands at a name, in the words a message uses for it, so that every message that says
// what an entry is calls it the same.
#pragma once

#include <string_view>

#include "platform/folder_boundary.h"

namespace ovl::platform {

// For a file type as a status gives it (the type bits of st_mode): "a regular file", "a
// folder", "a symbolic link", "a FIFO", "a socket", "a block device", "a character device", or
// "an entry of an unknown type".
std::string_view entryKindText(unsigned mode);
// The same for what a status query found (whose mode holds no type bits); a kind other than a
// regular file, a folder or a link is "an entry that is no file, folder or link", unless it is
// a block device.
std::string_view entryKindText(const FileStatus& status);

}  // namespace ovl::platform
