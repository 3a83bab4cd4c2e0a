// What stands at a path, for code that throws on a query that fails, as
// std::filesystem::symlink_status does.
#pragma once

#include <filesystem>

#include "platform/folder_boundary.h"

namespace ovl::core {

// platform::fileStatus: a refusal as the platform throws it, std::filesystem::filesystem_error
// ("symlink_status") for any other error. A link standing at `path` is reported as a link.
platform::FileStatus statusOrThrow(const std::filesystem::path& path);

}  // namespace ovl::core
