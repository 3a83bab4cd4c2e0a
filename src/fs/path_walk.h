// Finding an entry by its path the way every listing reader does: component by component from
// the root, each prefix matched byte for byte against the paths the parent's listing gives.
#pragma once

#include <string>
#include <string_view>

#include "fs/filesystem_reader.h"
#include "fs/image_file.h"

namespace ovl::fs {

inline constexpr std::size_t kMaxPathComponents = 64;

inline constexpr std::string_view kPathNotFound = "path not found; use the spelling returned by browse: ";

// The entry at `path` (through normalizeImagePath); the empty path gives `root`. Throws
// "filesystem path is too deep" at the 65th component and `notFound` followed by the prefix that
// no listing holds; a reader whose own wording differs (UDF names itself, NTFS words it
// otherwise) passes its text.
ImageFile walkImagePath(FilesystemReader& reader, const ImageFile& root, const std::string& path,
                        std::string_view notFound = kPathNotFound);

}  // namespace ovl::fs
