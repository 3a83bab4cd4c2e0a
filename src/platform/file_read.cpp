#include "platform/file_read.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>

namespace ovl::platform {

int openForReading(const std::filesystem::path& path, FileHandle& out) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno != 0 ? errno : EIO;
    out = FileHandle(fd);
    return 0;
}

int openFileSize(int fd, std::uint64_t& size) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) return errno != 0 ? errno : EIO;
    size = static_cast<std::uint64_t>(status.st_size);
    return 0;
}

int readAt(int fd, std::uint64_t offset, void* data, std::size_t length, std::size_t& got) {
    got = 0;
    auto* bytes = static_cast<unsigned char*>(data);
    while (got < length) {
        const std::uint64_t at = offset + got;
        if (at > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return EINVAL;
        const ssize_t n = ::pread(fd, bytes + got, length - got, static_cast<off_t>(at));
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno != 0 ? errno : EIO;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return 0;
}

}  // namespace ovl::platform
