// What stands at a name, in the words a message uses for it, so that every message that says
// what an entry is calls it the same.
#pragma once

#include <string_view>

namespace ovl::platform {

// For a file type as a status gives it (the type bits of st_mode): "a regular file", "a
// folder", "a symbolic link", "a FIFO", "a socket", "a block device", "a character device", or
// "an entry of an unknown type".
std::string_view entryKindText(unsigned mode);

}  // namespace ovl::platform
