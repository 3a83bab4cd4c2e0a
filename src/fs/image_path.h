// The paths that callers may name inside an image volume: relative, '/'-separated, every
// component a safe entry name; the empty path and "/" name the root.
#pragma once

#include <string>
#include <string_view>

namespace ovl::fs {

inline constexpr std::size_t kMaxImagePathBytes = 32768;

// The accepted path unchanged (the root as the empty string). Throws "use a relative image
// path, or / for the root" for a leading or trailing '/' or an overlong path, and "unsafe image
// path" for a component (empty ones included) that isSafeEntryName refuses.
std::string normalizeImagePath(std::string_view path);
// True when normalizeImagePath gives the path back unchanged, without copying it; throws as it does.
bool isNormalImagePath(std::string_view path);

}  // namespace ovl::fs
