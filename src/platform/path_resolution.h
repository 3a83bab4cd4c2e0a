// Where a path leads, with every symbolic link on it resolved: for telling whether two paths
// name the same place or one lies inside another, never for reaching a file (nothing is opened;
// links are only read). Archive members are reached through the boundary's own functions.
#pragma once

#include <filesystem>
#include <system_error>

namespace ovl::platform {

// The path of what `path` names, every link resolved; it must exist. On failure `error` is set
// and the result is empty; the overload without it throws std::filesystem::filesystem_error.
std::filesystem::path canonicalPath(const std::filesystem::path& path, std::error_code& error);
std::filesystem::path canonicalPath(const std::filesystem::path& path);

// The same for the longest leading part of `path` that exists, followed by the rest made
// lexically normal, so that a path yet to be made can be compared too.
std::filesystem::path weaklyCanonicalPath(const std::filesystem::path& path, std::error_code& error);
std::filesystem::path weaklyCanonicalPath(const std::filesystem::path& path);

}  // namespace ovl::platform
