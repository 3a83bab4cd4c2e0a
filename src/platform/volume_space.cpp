#include "platform/volume_space.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

namespace ovl::platform {

std::optional<VolumeSpace> volumeSpace(const std::filesystem::path& path) {
    struct statvfs info {};
    int result = 0;
    do {
        result = ::statvfs(path.c_str(), &info);
    } while (result != 0 && errno == EINTR);
    if (result != 0) return std::nullopt;
    const std::uint64_t unit = info.f_frsize != 0 ? info.f_frsize : info.f_bsize;
    VolumeSpace space;
    space.freeBytes = static_cast<std::uint64_t>(info.f_bavail) * unit;
    space.totalBytes = static_cast<std::uint64_t>(info.f_blocks) * unit;
    return space;
}

std::size_t maxFileNameBytes(const std::filesystem::path& folder) {
    constexpr std::size_t kUsual = 255;
    const long limit = ::pathconf(folder.c_str(), _PC_NAME_MAX);
    return limit > 0 ? static_cast<std::size_t>(limit) : kUsual;
}

}  // namespace ovl::platform
