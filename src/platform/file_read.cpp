#include "platform/file_read.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <cerrno>

#include "platform/folder_boundary.h"
#include "platform/refused_file.h"

#include <limits>
#include <string>
#include <system_error>
#include <utility>

namespace ovl::platform {

int openForReading(const std::filesystem::path& path, FileHandle& out) {
    ResolvedPath resolved;
    int error = resolveForOperation(path, resolved);
    if (error != 0) return error;
    // Non-blocking, so that a pipe planted under the name cannot hold the open: its type is then
    // learnt from the descriptor.
    const int fd = ::openat(resolved.folder, resolved.name.c_str(),
                            O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (resolved.beneath ? O_NOFOLLOW : 0));
    if (fd < 0) {
        error = errno != 0 ? errno : EIO;
        // A socket is refused by the open itself.
        if (error == ENXIO && resolved.beneath) throw RefusedFileError(Refusal::notRegularMember, path);
        return leafError(resolved, path, error);
    }
    FileHandle file(fd);
    error = checkOpenedForReading(fd, resolved, path);
    if (error != 0) return error;
    out = std::move(file);
    return 0;
}

namespace {

// openat2 with a bounded retry: a rename elsewhere in the folder during the walk makes the
// kernel ask for another try.
int openBeneath(int anchor, const std::filesystem::path& relative, std::uint64_t flags, bool noLinks) {
    struct open_how how {};
    how.flags = flags | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | (noLinks ? RESOLVE_NO_SYMLINKS : RESOLVE_NO_MAGICLINKS);
    for (int attempt = 0; attempt < 8; ++attempt) {
        const long fd = ::syscall(SYS_openat2, anchor, relative.c_str(), &how, sizeof how);
        if (fd >= 0) return static_cast<int>(fd);
        if (errno != EINTR && errno != EAGAIN) break;
    }
    return -1;
}

// The regular file at `relative` below the open folder `anchor`, opened for reading without
// blocking; with `noLinks` no link on the way is followed (ELOOP).
int openRegularBeneath(int anchor, const std::filesystem::path& relative, bool noLinks, FileHandle& out) {
    // Looked at before it is opened for reading: opening a device or a pipe can act on it.
    const int probe = openBeneath(anchor, relative, O_PATH, noLinks);
    if (probe < 0) return errno != 0 ? errno : EIO;
    const FileHandle probeHandle(probe);
    struct stat before {};
    if (::fstat(probe, &before) != 0) return errno != 0 ? errno : EIO;
    if (!S_ISREG(before.st_mode)) return notRegularFile;
    const int fd = openBeneath(anchor, relative, O_RDONLY | O_NONBLOCK | O_NOCTTY, noLinks);
    if (fd < 0) return errno != 0 ? errno : EIO;
    FileHandle file(fd);
    struct stat after {};
    if (::fstat(fd, &after) != 0) return errno != 0 ? errno : EIO;
    // Replaced in between: what was looked at is not what would be read.
    if (after.st_dev != before.st_dev || after.st_ino != before.st_ino) return notRegularFile;
    out = std::move(file);
    return 0;
}

}  // namespace

int openBelowFolder(const std::filesystem::path& folder, const std::filesystem::path& relative, FileHandle& out) {
    // An empty folder name is the working folder, as `folder / relative` would be.
    const std::filesystem::path base = folder.empty() ? std::filesystem::path(".") : folder;
    // Inside an archive folder's boundary no link is followed at all, not even one that stays
    // inside the folder.
    const bool noLinks = isInsideBoundary(base);
    ResolvedPath resolved;
    int error = resolveForOperation(base, resolved);
    if (error != 0) return error;
    const int anchor = ::openat(resolved.folder, resolved.name.c_str(),
                                O_PATH | O_DIRECTORY | O_CLOEXEC | (resolved.beneath ? O_NOFOLLOW : 0));
    if (anchor < 0) return leafError(resolved, base, errno != 0 ? errno : EIO);
    const FileHandle anchorHandle(anchor);
    FileHandle file;
    error = openRegularBeneath(anchor, relative, noLinks, file);
    if (noLinks && error == ELOOP) {
        ResolvedPath below;
        below.beneath = true;
        return leafError(below, base / relative, ELOOP);
    }
    if (error != 0) return error;
    error = checkOpenedForReading(file.get(), resolved, base / relative);
    if (error != 0) return error;
    out = std::move(file);
    return 0;
}

int openBelowOpenFolder(int folder, const std::filesystem::path& relative, FileHandle& out) {
    FileHandle file;
    int error = openRegularBeneath(folder, relative, true, file);
    if (error != 0) return error;
    // It blocks again as usual, now that it is known to be a regular file.
    const int status = ::fcntl(file.get(), F_GETFL);
    if (status < 0 || ::fcntl(file.get(), F_SETFL, status & ~O_NONBLOCK) != 0) return errno != 0 ? errno : EIO;
    out = std::move(file);
    return 0;
}

int openFileSize(int fd, std::uint64_t& size) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) return errno != 0 ? errno : EIO;
    size = static_cast<std::uint64_t>(status.st_size);
    return 0;
}

int openFileModifiedTime(int fd, std::filesystem::file_time_type& modified) {
    // Read through the descriptor's own entry, so that no name is looked up again.
    std::error_code error;
    modified = std::filesystem::last_write_time("/proc/self/fd/" + std::to_string(fd), error);
    return error ? error.value() : 0;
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
