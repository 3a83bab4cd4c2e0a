/*
 * Tests and removes marker files with plain POSIX calls, separating "not there" from real errors.
 */
#include "platform/control_markers.h"

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

namespace ovl::platform {

MarkerState probeMarker(const std::filesystem::path& marker, int& error) {
    error = 0;
    struct stat info {};
    if (lstat(marker.c_str(), &info) == 0) return MarkerState::Present;
    // ENOTDIR means that a parent in the path is not a folder, so no marker can exist there
    // either.
    if (errno == ENOENT || errno == ENOTDIR) return MarkerState::Absent;
    error = errno;
    return MarkerState::Unreadable;
}

int removeMarker(const std::filesystem::path& marker) {
    if (unlink(marker.c_str()) == 0 || errno == ENOENT) return 0;
    return errno;
}

bool isUsableFolder(const std::filesystem::path& folder) {
    struct stat info {};
    return stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && access(folder.c_str(), X_OK) == 0;
}

}  // namespace ovl::platform
