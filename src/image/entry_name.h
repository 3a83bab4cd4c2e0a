// Whether one component of a path inside an image may become a file name on extraction: no
// separators, reserved characters, control bytes, dot names or Windows device names.
#pragma once

#include <string_view>

namespace ovl::image {

inline constexpr std::size_t kMaxEntryNameBytes = 1024;

bool isSafeEntryName(std::string_view name);

}  // namespace ovl::image
