// How the capture reports a failure on its own files and folders inside its archive folder,
// which it reaches only through the platform's path functions: while the run holds the folder's
// boundary, those refuse any link that someone able to write in the folder planted there.
#pragma once

#include <filesystem>
#include <string>

namespace ovl::capture {

// ToolError(what + ": " + the system's text for the error).
[[noreturn]] void throwMemberError(int code, const std::string& what);

// The same as the library's filesystem_error (`call` naming the failed call), for code that
// reports such failures as unexpected ones.
[[noreturn]] void throwFilesystemError(const char* call, const std::filesystem::path& path, int code);

}  // namespace ovl::capture
