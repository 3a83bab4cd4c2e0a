#include "platform/durable_file.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/folder_boundary.h"
#include "platform/refused_file.h"

namespace ovl::platform {
namespace {

int lastError() { return errno != 0 ? errno : EIO; }

// Never follows a last component that lies inside a boundary.
int noFollowBeneath(const ResolvedPath& resolved) { return resolved.beneath ? O_NOFOLLOW : 0; }

// openat on a resolved path; the refusal of a link beneath a boundary, or the error.
int openResolved(const std::filesystem::path& path, int flags, mode_t mode, FileHandle& out) {
    ResolvedPath resolved;
    const int error = resolveForOperation(path, resolved);
    if (error != 0) return error;
    const int fd =
        ::openat(resolved.folder, resolved.name.c_str(), flags | O_CLOEXEC | noFollowBeneath(resolved), mode);
    if (fd < 0) return leafError(resolved, path, lastError());
    out = FileHandle(fd);
    return 0;
}

// Every byte through `call` (bytes, piece, bytes done before), at most `maxPerCall` a call,
// again after an interrupted call.
template <typename Call>
int writeEvery(const void* data, std::size_t length, std::size_t maxPerCall, Call call) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::size_t done = 0;
    while (done < length) {
        std::size_t piece = length - done;
        if (piece > maxPerCall) piece = maxPerCall;
        const ssize_t written = call(bytes + done, piece, done);
        if (written < 0) {
            if (errno == EINTR) continue;
            return lastError();
        }
        if (written == 0) return zeroByteWrite;
        done += static_cast<std::size_t>(written);
    }
    return 0;
}

}  // namespace

FileHandle::~FileHandle() { close(); }

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = other.release();
    }
    return *this;
}

int FileHandle::release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

int FileHandle::close() {
    if (fd_ < 0) return 0;
    const int fd = release();
    // Linux releases the descriptor even when close reports an error; never retry it.
    return ::close(fd) == 0 ? 0 : lastError();
}

unsigned fileModeAfterUmask() {
    // Read where the system shows it: setting the mask to learn it would change it for a moment
    // for every thread.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Umask:", 0) != 0) continue;
        const unsigned long mask = std::strtoul(line.c_str() + 6, nullptr, 8);
        return kFileMode & ~static_cast<unsigned>(mask) & 0777u;
    }
    const mode_t mask = ::umask(022);
    ::umask(mask);
    return kFileMode & ~static_cast<unsigned>(mask);
}

int openFolder(const std::filesystem::path& folder, FileHandle& out) {
    const std::filesystem::path target = folder.empty() ? std::filesystem::path(".") : folder;
    const int error = openResolved(target, O_RDONLY | O_DIRECTORY, 0, out);
    // A folder that may be written but not listed still anchors the opens inside it.
    if (error == EACCES) return openResolved(target, O_PATH | O_DIRECTORY, 0, out);
    return error;
}

namespace {

// openInFolder, whose refusal names `shown`; a file it creates gets `mode` before the umask.
int openNamed(int folder, const std::filesystem::path& name, int flags, FileHandle& out,
              const std::filesystem::path& shown, unsigned mode = kFileMode) {
    // Non-blocking, so that a pipe planted under the name cannot hold the open; a link is
    // refused by the open itself. A file is cut only once it is known to be one to write.
    const int fd =
        ::openat(folder, name.c_str(), (flags & ~O_TRUNC) | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, mode);
    // A pipe without a reader or a socket is refused by the open with ENXIO.
    if (fd < 0) return errno == ENXIO ? notRegularFile : lastError();
    FileHandle file(fd);
    struct stat info {};
    if (::fstat(fd, &info) != 0) return lastError();
    if (!S_ISREG(info.st_mode)) return S_ISDIR(info.st_mode) ? EISDIR : notRegularFile;
    // Written in place, a file with a second name would change under that name too, wherever
    // it stands.
    if ((flags & O_ACCMODE) != O_RDONLY && info.st_nlink > 1) throw RefusedFileError(Refusal::linkedFileInPlace, shown);
    if ((flags & O_TRUNC) != 0) {
        const int error = truncateFile(fd, 0);
        if (error != 0) return error;
    }
    const int status = ::fcntl(fd, F_GETFL);
    if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) return lastError();
    out = std::move(file);
    return 0;
}

// openForAppendInFolder, whose refusal names `shown`.
int openForAppendNamed(int folder, const std::filesystem::path& name, FileHandle& out, bool& created,
                       const std::filesystem::path& shown, unsigned mode = kFileMode) {
    for (;;) {
        int error = openNamed(folder, name, O_RDWR | O_APPEND | O_CREAT | O_EXCL, out, shown, mode);
        if (error == 0) {
            created = true;
            return 0;
        }
        if (error != EEXIST) return error;
        error = openNamed(folder, name, O_RDWR | O_APPEND, out, shown);
        if (error == 0) {
            created = false;
            return 0;
        }
        // Removed between the two opens: try to create it again.
        if (error != ENOENT) return error;
    }
}

}  // namespace

int openInFolder(int folder, const std::filesystem::path& name, int flags, FileHandle& out) {
    return openNamed(folder, name, flags, out, name);
}

int openFileForWriting(const std::filesystem::path& path, int flags, FileHandle& out) {
    ResolvedPath resolved;
    int error = resolveForOperation(path, resolved);
    if (error != 0) return error;
    if (resolved.beneath) {
        return leafError(resolved, path, openNamed(resolved.folder, resolved.name, flags, out, path));
    }
    FileHandle folder;
    error = openFolder(path.parent_path(), folder);
    if (error != 0) return error;
    return openNamed(folder.get(), path.filename(), flags, out, path);
}

int createExclusive(const std::filesystem::path& path, FileHandle& out) {
    return openFileForWriting(path, O_WRONLY | O_CREAT | O_EXCL, out);
}

int createExclusiveReadWrite(const std::filesystem::path& path, FileHandle& out) {
    return openResolved(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600, out);
}

int openExistingForSync(const std::filesystem::path& path, FileHandle& out) {
    // A pipe planted under the name must not hold the open.
    return openResolved(path, O_RDONLY | O_NONBLOCK | O_NOCTTY, 0, out);
}

int openExistingForWriting(const std::filesystem::path& path, FileHandle& out) {
    return openFileForWriting(path, O_WRONLY, out);
}

int openForAppendInFolder(int folder, const std::filesystem::path& name, FileHandle& out, bool& created) {
    return openForAppendNamed(folder, name, out, created, name);
}

int checkFolderWritable(const std::filesystem::path& folder) {
    return ::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0 ? 0 : errno;
}

int openForAppend(const std::filesystem::path& path, FileHandle& out, bool& created, unsigned mode) {
    ResolvedPath resolved;
    int error = resolveForOperation(path, resolved);
    if (error != 0) return error;
    if (resolved.beneath) {
        return leafError(resolved, path, openForAppendNamed(resolved.folder, resolved.name, out, created, path, mode));
    }
    FileHandle folder;
    error = openFolder(path.parent_path(), folder);
    if (error != 0) return error;
    return openForAppendNamed(folder.get(), path.filename(), out, created, path, mode);
}

int writeAll(int fd, const void* data, std::size_t length, std::size_t maxPerCall) {
    return writeEvery(data, length, maxPerCall, [fd](const unsigned char* bytes, std::size_t piece, std::size_t) {
        return ::write(fd, bytes, piece);
    });
}

int writeAllAt(int fd, std::uint64_t offset, const void* data, std::size_t length) {
    return writeEvery(data, length, std::size_t{1} << 30,
                      [fd, offset](const unsigned char* bytes, std::size_t piece, std::size_t done) {
                          return ::pwrite(fd, bytes, piece, static_cast<off_t>(offset + done));
                      });
}

void reserveFileSize(int fd, std::uint64_t length) {
    if (length == 0 || length > static_cast<std::uint64_t>(INT64_MAX)) return;
    (void)::fallocate(fd, 0, 0, static_cast<off_t>(length));
}

int truncateFile(int fd, std::uint64_t length) {
    if (length > static_cast<std::uint64_t>(INT64_MAX)) return EINVAL;
    for (;;) {
        if (::ftruncate(fd, static_cast<off_t>(length)) == 0) return 0;
        if (errno != EINTR) return lastError();
    }
}

int setMode(int fd, unsigned mode) { return ::fchmod(fd, static_cast<mode_t>(mode)) == 0 ? 0 : lastError(); }

int syncFile(int fd) { return ::fsync(fd) == 0 ? 0 : lastError(); }

int syncFileData(int fd) { return ::fdatasync(fd) == 0 ? 0 : lastError(); }

void startWriteback(int fd) {
    // Offset 0 and length 0 cover the whole file; pages already on their way are skipped.
    (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
}

int setDirectWrites(int fd, bool on) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return lastError();
    const int wanted = on ? flags | O_DIRECT : flags & ~O_DIRECT;
    return wanted == flags || ::fcntl(fd, F_SETFL, wanted) == 0 ? 0 : lastError();
}

int writeAllAtDirectly(int fd, std::uint64_t offset, const void* data, std::size_t length, bool& direct) {
    const bool aligned = length % kDirectWriteAlignment == 0 && offset % kDirectWriteAlignment == 0 &&
                         reinterpret_cast<std::uintptr_t>(data) % kDirectWriteAlignment == 0;
    if (direct && aligned) {
        const int error = writeAllAt(fd, offset, data, length);
        if (error != EINVAL) return error;
    }
    if (direct) {
        direct = false;
        const int error = setDirectWrites(fd, false);
        if (error != 0) return error;
    }
    // At an explicit offset, so bytes a refused direct write may have left are simply written over.
    return writeAllAt(fd, offset, data, length);
}

int tryLockExclusive(int fd) {
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EINTR) return lastError();
    }
    return 0;
}

int duplicateHandle(int fd, FileHandle& out) {
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return lastError();
    out = FileHandle(copy);
    return 0;
}

int unlock(int fd) { return ::flock(fd, LOCK_UN) == 0 ? 0 : lastError(); }

int renameFile(const std::filesystem::path& from, const std::filesystem::path& to) {
    ResolvedPath source;
    ResolvedPath target;
    int error = resolveForOperation(from, source);
    if (error == 0) error = resolveForOperation(to, target);
    if (error != 0) return error;
    return ::renameat(source.folder, source.name.c_str(), target.folder, target.name.c_str()) == 0 ? 0 : lastError();
}

int renameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
    ResolvedPath source;
    ResolvedPath target;
    int error = resolveForOperation(from, source);
    if (error == 0) error = resolveForOperation(to, target);
    if (error != 0) return error;
    return renameNoReplaceBetween(source.folder, source.name, target.folder, target.name);
}

int renameNoReplaceBetween(int fromFolder, const std::filesystem::path& from, int toFolder,
                           const std::filesystem::path& to) {
    if (::renameat2(fromFolder, from.c_str(), toFolder, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return lastError();
    struct stat info {};
    if (::fstatat(toFolder, to.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
    if (errno != ENOENT) return lastError();
    return ::renameat(fromFolder, from.c_str(), toFolder, to.c_str()) == 0 ? 0 : lastError();
}

int renameInFolder(int folder, const std::filesystem::path& from, const std::filesystem::path& to) {
    return ::renameat(folder, from.c_str(), folder, to.c_str()) == 0 ? 0 : lastError();
}

int removeInFolder(int folder, const std::filesystem::path& name) {
    if (::unlinkat(folder, name.c_str(), 0) == 0 || errno == ENOENT) return 0;
    return lastError();
}

int syncOpenFolder(int folder) {
    if (::fsync(folder) == 0) return 0;
    // Some filesystems cannot flush a folder; that is not a failure of the write.
    return errno == EINVAL || errno == EROFS ? 0 : lastError();
}

int syncFolder(const std::filesystem::path& folder) {
    const std::filesystem::path target = folder.empty() ? std::filesystem::path(".") : folder;
    FileHandle holder;
    const int error = openResolved(target, O_RDONLY | O_DIRECTORY, 0, holder);
    if (error != 0) return error;
    if (::fsync(holder.get()) != 0) {
        // Some filesystems cannot flush a folder; that is not a failure of the write.
        if (errno == EINVAL || errno == EROFS) return 0;
        return lastError();
    }
    return holder.close();
}

int syncFilesystemOf(const std::filesystem::path& path) {
    FileHandle holder;
    const int error = openResolved(path, O_RDONLY | O_NONBLOCK | O_NOCTTY, 0, holder);
    if (error != 0) return error;
    if (::syncfs(holder.get()) != 0) return lastError();
    return holder.close();
}

int removeFile(const std::filesystem::path& path) {
    ResolvedPath resolved;
    const int error = resolveForOperation(path, resolved);
    if (error != 0) return error;
    return removeInFolder(resolved.folder, resolved.name);
}

void removeFileIfPossible(const std::filesystem::path& path) noexcept {
    try {
        (void)removeFile(path);
    } catch (...) {
        // A link on the way is refused like any other failure here: the file stays.
    }
}

int removeFolder(const std::filesystem::path& path) {
    ResolvedPath resolved;
    const int error = resolveForOperation(path, resolved);
    if (error != 0) return error;
    if (::unlinkat(resolved.folder, resolved.name.c_str(), AT_REMOVEDIR) == 0) return 0;
    return leafError(resolved, path, lastError());
}

int makeFolder(const std::filesystem::path& path, bool& existed) {
    ResolvedPath resolved;
    const int error = resolveForOperation(path, resolved);
    if (error != 0) return error;
    if (!resolved.beneath) return makeFolderIn(AT_FDCWD, path, existed);
    existed = false;
    if (::mkdirat(resolved.folder, resolved.name.c_str(), 0755) == 0) return 0;
    const int made = errno;
    struct stat info {};
    if (made != EEXIST || ::fstatat(resolved.folder, resolved.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return made;
    if (S_ISLNK(info.st_mode)) return leafError(resolved, path, ELOOP);
    if (!S_ISDIR(info.st_mode)) return made;
    existed = true;
    return 0;
}

int makeFolderIn(int folder, const std::filesystem::path& name, bool& existed) {
    existed = false;
    if (::mkdirat(folder, name.c_str(), 0755) == 0) return 0;
    const int error = errno;
    if (error == EEXIST) {
        struct stat info {};
        if (::fstatat(folder, name.c_str(), &info, 0) == 0 && S_ISDIR(info.st_mode)) {
            existed = true;
            return 0;
        }
    }
    return error;
}

int openSubfolder(int folder, const std::filesystem::path& name, FileHandle& out) {
    const int fd = ::openat(folder, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno == ELOOP ? ENOTDIR : lastError();
    out = FileHandle(fd);
    return 0;
}

}  // namespace ovl::platform
