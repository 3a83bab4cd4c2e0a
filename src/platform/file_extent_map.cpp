#include "platform/file_extent_map.h"

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/durable_file.h"

namespace ovl::platform {
namespace {

// One 64 KiB answer per request.
constexpr std::size_t answerBytes = 65536;
constexpr std::size_t extentsPerAnswer = (answerBytes - sizeof(struct fiemap)) / sizeof(struct fiemap_extent);

int openQuietly(const std::filesystem::path& file) {
    // O_NOATIME keeps the walk from writing access times to a failing disk; only the owner or
    // root may ask for it.
    int fd = -1;
    do {
        fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOATIME);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0 && errno == EPERM) {
        do {
            fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        } while (fd < 0 && errno == EINTR);
    }
    return fd;
}

}  // namespace

FileExtentMap readFileExtentMap(const std::filesystem::path& file, std::size_t maxExtents) {
    FileExtentMap map;
    FileHandle handle(openQuietly(file));
    if (!handle.isOpen()) {
        map.error = errno;
        return map;
    }
    struct stat info {};
    if (::fstat(handle.get(), &info) != 0) {
        map.error = errno;
        return map;
    }
    map.deviceId = static_cast<std::uint64_t>(info.st_dev);
    if (!S_ISREG(info.st_mode)) {
        map.error = EINVAL;
        return map;
    }

    // The answer buffer, aligned for the structures the kernel fills in.
    std::vector<std::uint64_t> buffer(answerBytes / sizeof(std::uint64_t));
    auto* request = reinterpret_cast<struct fiemap*>(buffer.data());
    std::uint64_t start = 0;
    for (;;) {
        std::memset(buffer.data(), 0, answerBytes);
        request->fm_start = start;
        request->fm_length = FIEMAP_MAX_OFFSET - start;
        request->fm_flags = 0;
        request->fm_extent_count = static_cast<std::uint32_t>(extentsPerAnswer);
        if (::ioctl(handle.get(), FS_IOC_FIEMAP, request) != 0) {
            map.error = errno;
            return map;
        }
        const std::size_t mapped =
            request->fm_mapped_extents < extentsPerAnswer ? request->fm_mapped_extents : extentsPerAnswer;
        if (mapped == 0) {
            map.complete = true;
            return map;
        }
        for (std::size_t i = 0; i < mapped; ++i) {
            const struct fiemap_extent& extent = request->fm_extents[i];
            if (map.extents.size() >= maxExtents) return map;
            FileExtent out;
            out.logical = extent.fe_logical;
            out.physical = extent.fe_physical;
            out.length = extent.fe_length;
            out.located = (extent.fe_flags & (FIEMAP_EXTENT_UNKNOWN | FIEMAP_EXTENT_DELALLOC)) == 0;
            map.extents.push_back(out);
            if ((extent.fe_flags & FIEMAP_EXTENT_LAST) != 0) {
                map.complete = true;
                return map;
            }
        }
        const struct fiemap_extent& last = request->fm_extents[mapped - 1];
        const std::uint64_t next = last.fe_logical + last.fe_length;
        // An answer that does not move forward would repeat for ever.
        if (next <= start || next < last.fe_logical) return map;
        start = next;
    }
}

std::optional<std::uint64_t> fileSystemDeviceId(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(info.st_dev);
}

std::uint64_t blockDeviceId(std::uint32_t major, std::uint32_t minor) {
    return static_cast<std::uint64_t>(makedev(major, minor));
}

std::optional<std::uint64_t> fileSystemBlockSize(const std::filesystem::path& path) {
    struct statvfs info {};
    int result = 0;
    do {
        result = ::statvfs(path.c_str(), &info);
    } while (result != 0 && errno == EINTR);
    if (result != 0 || info.f_bsize == 0) return std::nullopt;
    return static_cast<std::uint64_t>(info.f_bsize);
}

}  // namespace ovl::platform
