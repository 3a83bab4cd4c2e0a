// The platform's file functions refuse what an archive folder's owner may have planted: a path
// through a symbolic link, a member that is no regular file, a member root may not take from
// that owner, a file with a second name to be written in place (platform::isRefusal). Code that
// turns their errors into its own words lets a refusal through as it is: a planted pipe or link
// is neither "missing" nor "unreadable".
#pragma once

#include <filesystem>

#include "platform/folder_boundary.h"

namespace ovl::core {

// Throws the refusal (ToolError with its exact text, naming the path) when `error` is one.
void throwIfRefused(int error);

// Throws the refusal of a symbolic link standing at `path` when the path lies inside an archive
// folder's boundary; nothing is followed to learn it. Outside every boundary nothing happens.
void refuseLinkInsideBoundary(const std::filesystem::path& path);

// platform::fileStatus, with both refusals thrown: a link on the way and, inside a boundary, a
// link standing at `path` itself. Outside every boundary a link there is reported as a link.
// 0 or the error of the query.
int statusRefusingLinks(const std::filesystem::path& path, platform::FileStatus& out);

// platform::fileStatus for callers that throw on a failed query, as
// std::filesystem::symlink_status does: the refusal, or std::filesystem::filesystem_error
// ("symlink_status") for any other error. A link standing at `path` is reported as a link.
platform::FileStatus statusOrThrow(const std::filesystem::path& path);

}  // namespace ovl::core
