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
    return ::fchmod(fd, static_cast<mode_t>(ownership.mode)) == 0 ? 0 : lastError();
}

}  // namespace ovl::platform
