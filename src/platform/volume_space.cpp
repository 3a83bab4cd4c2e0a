/*
 * Turns statvfs block counts into bytes, with the optional-returning form built on the
 * errno-returning one, and asks pathconf for the name limit.
 */
#include "platform/volume_space.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

namespace ovl::platform {

int volumeSpace(const std::filesystem::path& path, VolumeSpace& out) {
    struct statvfs info {};
    int result = 0;
    do {
        result = ::statvfs(path.c_str(), &info);
    } while (result != 0 && errno == EINTR);
    // EIO replaces a missing errno, since returning 0 would mean success.
    if (result != 0) return errno != 0 ? errno : EIO;
    // Block counts are in f_frsize units; f_bsize serves only when that is 0. 1000 blocks of 4096
    // make 4096000 bytes.
    const std::uint64_t unit = info.f_frsize != 0 ? info.f_frsize : info.f_bsize;
    out.freeBytes = static_cast<std::uint64_t>(info.f_bavail) * unit;
    out.totalBytes = static_cast<std::uint64_t>(info.f_blocks) * unit;
    return 0;
}

std::optional<VolumeSpace> volumeSpace(const std::filesystem::path& path) {
    VolumeSpace space;
    if (volumeSpace(path, space) != 0) return std::nullopt;
    return space;
}

std::size_t maxFileNameBytes(const std::filesystem::path& folder) {
    constexpr std::size_t kUsual = 255;
    const long limit = ::pathconf(folder.c_str(), _PC_NAME_MAX);
    // pathconf returns -1 both on error and for no limit; either gives 255.
    return limit > 0 ? static_cast<std::size_t>(limit) : kUsual;
}

}  // namespace ovl::platform
