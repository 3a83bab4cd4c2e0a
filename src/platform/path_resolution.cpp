/*
 * Passes path questions on to std::filesystem, in pairs that report failure through an error code
 * or by throwing. The answer holds for the moment of the call, since links can change afterwards.
 */
#include "platform/path_resolution.h"

namespace ovl::platform {

std::filesystem::path canonicalPath(const std::filesystem::path& path, std::error_code& error) {
    return std::filesystem::canonical(path, error);
}

std::filesystem::path canonicalPath(const std::filesystem::path& path) { return std::filesystem::canonical(path); }

std::filesystem::path weaklyCanonicalPath(const std::filesystem::path& path, std::error_code& error) {
    return std::filesystem::weakly_canonical(path, error);
}

std::filesystem::path weaklyCanonicalPath(const std::filesystem::path& path) {
    return std::filesystem::weakly_canonical(path);
}

}  // namespace ovl::platform
