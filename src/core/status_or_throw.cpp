/*
 * Turns the error code of platform::fileStatus into an exception that carries the path, so a
 * returned status is one that was really read.
 */
#include "core/status_or_throw.h"

#include <system_error>

namespace ovl::core {

platform::FileStatus statusOrThrow(const std::filesystem::path& path) {
    platform::FileStatus status;
    if (const int error = platform::fileStatus(path, status); error != 0) {
        throw std::filesystem::filesystem_error("symlink_status", path,
                                                std::error_code(error, std::generic_category()));
    }
    return status;
}

}  // namespace ovl::core
