// Whether a path lies inside a given folder, both resolved as the filesystem leads to them: a
// reading command refuses to write into the archive it reads (an output inside any archive folder
// is refused where outputs are made, core/output_folder.h).
#pragma once

#include <filesystem>

namespace ovl::archive {

// True when `path` is `folder` or lies beneath it once both are resolved as far as they exist
// (links and dot components followed). Throws std::filesystem::filesystem_error when a path
// cannot be resolved.
bool liesWithin(const std::filesystem::path& path, const std::filesystem::path& folder);

}  // namespace ovl::archive
