/*
 * Asks the kernel for one fact about a file, by name in an open folder or by descriptor; the out
 * parameter is written only on success.
 */
#include "platform/link_count.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace ovl::platform {

int linkCountIn(int folder, const std::filesystem::path& name, std::uint64_t& out) {
    struct stat info {};
    // The name must be relative: fstatat ignores the folder for an absolute one.
    if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return errno != 0 ? errno : EIO;
    out = static_cast<std::uint64_t>(info.st_nlink);
    return 0;
}

int openLinkCount(int fd, std::uint64_t& out) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return errno != 0 ? errno : EIO;
    out = static_cast<std::uint64_t>(info.st_nlink);
    return 0;
}

int isRegularFileIn(int folder, const std::filesystem::path& name, bool& answer) {
    struct stat info {};
    if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return errno != 0 ? errno : EIO;
    // A folder, link or device gives false with return value 0.
    answer = S_ISREG(info.st_mode);
    return 0;
}

}  // namespace ovl::platform
