// How many names a file has. A file that a program is handed to write must have one: through a
// second name its writes would reach another file.
#pragma once

#include <cstdint>
#include <filesystem>

namespace ovl::platform {

// The link count of the entry `name` (one component) in an open folder, the entry itself and
// never what a link there leads to. 0 or the errno of the failed call (ENOENT: nothing there).
int linkCountIn(int folder, const std::filesystem::path& name, std::uint64_t& out);
// Whether the entry `name` in an open folder is a regular file (a link there is the entry
// itself, never followed). 0 with the answer, or the errno of the failed call (ENOENT: nothing
// there).
int isRegularFileIn(int folder, const std::filesystem::path& name, bool& answer);

// The link count of the file an open descriptor stands for. 0 or the errno of the failed call.
int openLinkCount(int fd, std::uint64_t& out);

}  // namespace ovl::platform
