// Whether a path that a reading command is about to write lies inside an archive directory:
// such a write would add a file the archive's checksum list does not know.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace ovl::archive {

// True when `path` is `folder` or lies beneath it once both are resolved as far as they exist
// (links and dot components followed). Throws std::filesystem::filesystem_error when a path
// cannot be resolved.
bool liesWithin(const std::filesystem::path& path, const std::filesystem::path& folder);

// The nearest folder that holds an archive (holdsArchive, archive_folder_check.h): `path` itself
// or a folder above it, once resolved as far as it exists; empty when there is none, or when the
// path cannot be resolved. For a command that makes files below a folder the user names.
std::filesystem::path enclosingArchiveFolder(const std::filesystem::path& path);

// Why an output at `path` (a folder or a file the command makes) may not be written, when it lies
// inside an archive folder at any depth (enclosingArchiveFolder): "<option> <path> lies inside the
// archive directory <folder>; choose a folder outside it". Empty when it lies in none.
std::string outputInsideArchiveProblem(const std::filesystem::path& path, std::string_view option);
// Throws that problem as a ToolError, before anything is written.
void refuseOutputInsideArchive(const std::filesystem::path& path, std::string_view option);

}  // namespace ovl::archive
