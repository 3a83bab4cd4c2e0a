// The capture's own files and folders inside its archive folder, reached only through the
// platform's path functions: while the run holds the folder's boundary, those follow no link
// that someone able to write in the folder planted there.
#pragma once

#include <filesystem>
#include <string>

#include "platform/folder_boundary.h"

namespace ovl::capture {

// What stands at a path of the archive folder. Inside a boundary a link standing there is
// refused as a link on the way is (platform::throughLink); outside one it is reported as a link.
int memberStatus(const std::filesystem::path& path, platform::FileStatus& out);

// Throws a refusal (platform::isRefusal) as it is, otherwise ToolError(what + ": " + the
// system's text for the error).
[[noreturn]] void throwMemberError(int code, const std::string& what);

// The same as the library's filesystem_error (`call` naming the failed call), for code that
// reports such failures as unexpected ones.
[[noreturn]] void throwFilesystemError(const char* call, const std::filesystem::path& path, int code);

}  // namespace ovl::capture
