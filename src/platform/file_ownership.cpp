#include "platform/file_ownership.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/durable_file.h"
#include "platform/folder_boundary.h"

namespace ovl::platform {
namespace {

int lastError() { return errno != 0 ? errno : EIO; }

FileOwnership ownershipFrom(const struct stat& info) {
    return {static_cast<unsigned>(info.st_uid), static_cast<unsigned>(info.st_gid),
            static_cast<unsigned>(info.st_mode & 0777)};
}

int ownershipOf(const struct stat& info, FileOwnership& out) {
    if (!S_ISREG(info.st_mode)) return notRegularFile;
    out = ownershipFrom(info);
    return 0;
}

}  // namespace

int regularFileOwnershipIn(int folder, const std::filesystem::path& name, FileOwnership& out) {
    struct stat info {};
    if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return lastError();
    // With fs.protected_hardlinks off, whoever owns the folder can link into it someone else's
    // file: root would hand that account every file it writes there. Such a file passes nothing.
    if (::geteuid() == 0 && S_ISREG(info.st_mode) && info.st_nlink > 1) {
        // Outside every archive folder the name is the whole path, below the working folder.
        struct stat holder {};
        const int held = name.has_parent_path() ? ::fstatat(folder, name.parent_path().c_str(), &holder, 0)
                                                : ::fstat(folder, &holder);
        if (held != 0) return lastError();
        if (info.st_uid != holder.st_uid) return notRegularFile;
    }
    return ownershipOf(info, out);
}

int regularFileOwnership(const std::filesystem::path& path, FileOwnership& out) {
    ResolvedPath resolved;
    if (const int error = resolveForOperation(path, resolved); error != 0) return error;
    return regularFileOwnershipIn(resolved.folder, resolved.name, out);
}

int openFileOwnership(int fd, FileOwnership& out) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return lastError();
    out = ownershipFrom(info);
    return 0;
}

int giveOwnership(int fd, const FileOwnership& ownership) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return lastError();
    if (info.st_uid != ownership.owner || info.st_gid != ownership.group) {
        if (::fchown(fd, ownership.owner, ownership.group) != 0 && errno != EPERM) return lastError();
    }
    if (::fchmod(fd, static_cast<mode_t>(ownership.mode)) == 0) return 0;
    // A file its filesystem gave another owner than its maker (every file of a FAT or exFAT mount
    // is the mount's, whoever made it) keeps the permission bits that filesystem gives it.
    if (errno == EPERM && info.st_uid != ::geteuid()) return 0;
    return lastError();
}

}  // namespace ovl::platform
