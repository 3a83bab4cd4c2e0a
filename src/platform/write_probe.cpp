/*
 * Creates a file, writes and flushes it, then removes it, noting the errno of each stage in its
 * own field. A failed create ends the probe at once, while later failures still pass through the
 * close and the removal check. A write that stores nothing ends the loop without an errno, so the
 * written count matters too.
 */
#include "platform/write_probe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace ovl::platform {

WriteProbeOutcome writeProbeFile(const std::filesystem::path& file, std::string_view bytes) {
    WriteProbeOutcome outcome;
    int fd = -1;
    do {
        fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        outcome.createError = errno;
        return outcome;
    }
    while (outcome.written < bytes.size()) {
        // A short write resumes where it stopped: 1000 of 4096 bytes stored leaves 3096 to write
        // from offset 1000.
        const ssize_t n = ::write(fd, bytes.data() + outcome.written, bytes.size() - outcome.written);
        if (n < 0) {
            if (errno == EINTR) continue;
            outcome.writeError = errno;
            break;
        }
        if (n == 0) break;
        outcome.written += static_cast<std::uint64_t>(n);
    }
    // Only complete data is flushed, so after a short or failed write flushError stays 0 without
    // any flush.
    if (outcome.writeError == 0 && outcome.written == bytes.size() && ::fsync(fd) != 0) outcome.flushError = errno;
    // Remove the name only while it is still the file made here.
    struct stat made {
    }, named{};
    const bool known = ::fstat(fd, &made) == 0;
    ::close(fd);
    // lstat examines the name itself, so a link put there meanwhile does not match.
    if (known && ::lstat(file.c_str(), &named) == 0 && named.st_dev == made.st_dev && named.st_ino == made.st_ino) {
        ::unlink(file.c_str());
    }
    return outcome;
}

}  // namespace ovl::platform
