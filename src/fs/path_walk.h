// Finding an entry by its path, the one walk every reader's resolve runs: component by component
// from the reader's root, each prefix looked up in its parent through the reader's findChild.
#pragma once

#include <cstddef>
#include <string_view>

namespace ovl::fs {

inline constexpr std::size_t kMaxPathComponents = 64;

inline constexpr std::string_view kPathNotFound = "path not found; use the spelling returned by browse: ";
// Followed by the part of the path that names a file: nothing can be listed or looked up in it.
inline constexpr std::string_view kPathNotDirectory = "path is not a directory: ";

}  // namespace ovl::fs
