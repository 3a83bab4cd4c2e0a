#include "platform/new_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>
#include <cerrno>
#include <string_view>
#include <utility>

namespace ovl::platform {
namespace {

int lastError() { return errno != 0 ? errno : EIO; }

// Filesystems that give a new file an owner of their own rather than its maker's: a share whose
// server maps root to another account, a drive of a system without owners, a user-space one.
bool ownersAreTheFilesystems(int folder) {
    struct statfs info {};
    if (::fstatfs(folder, &info) != 0) return false;
    switch (static_cast<unsigned long>(info.f_type)) {
        case NFS_SUPER_MAGIC:
        case SMB_SUPER_MAGIC:
        case CIFS_SUPER_MAGIC:
        case SMB2_SUPER_MAGIC:
        case MSDOS_SUPER_MAGIC:
        case EXFAT_SUPER_MAGIC:
        case 0x5346544EUL:  // NTFS
        case 0x7366746EUL:  // NTFS3
        case V9FS_MAGIC:
        case FUSE_SUPER_MAGIC:
            return true;
        default:
            return false;
    }
}

// True when the open folder has no entries; a folder that cannot be listed counts as holding some.
bool holdsNothing(int folder) {
    const int copy = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (copy < 0) return false;
    DIR* listing = ::fdopendir(copy);
    if (listing == nullptr) {
        ::close(copy);
        return false;
    }
    bool empty = true;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(listing);
        if (entry == nullptr) {
            if (errno != 0) empty = false;
            break;
        }
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") {
            empty = false;
            break;
        }
    }
    ::closedir(listing);
    return empty;
}

}  // namespace

int openNewFolderIn(int folder, const std::filesystem::path& name, FileHandle& out) {
    const int fd = ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int error = lastError();
        // A link, or anything else that is no folder, stands where the folder was made.
        if (error == ELOOP || error == ENOTDIR) return replacedNewFolder;
        // A folder made with no read access for its maker (a umask that takes it away) is still
        // searched and written; only its emptiness goes unseen.
        if (error != EACCES) return error;
        const int searchOnly = ::openat(folder, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (searchOnly < 0) {
            if (errno == ELOOP || errno == ENOTDIR) return replacedNewFolder;
            return lastError();
        }
        FileHandle held(searchOnly);
        struct stat info {};
        if (::fstat(searchOnly, &info) != 0) return lastError();
        if (info.st_uid != ::geteuid() && !ownersAreTheFilesystems(searchOnly)) {
            return replacedNewFolder;
        }
        out = std::move(held);
        return 0;
    }
    FileHandle held(fd);
    struct stat info {};
    if (::fstat(fd, &info) != 0) return lastError();
    if ((info.st_uid != ::geteuid() && !ownersAreTheFilesystems(fd)) || !holdsNothing(fd)) {
        return replacedNewFolder;
    }
    out = std::move(held);
    return 0;
}

int makeNewFolderIn(int folder, const std::filesystem::path& name, FileHandle& out, unsigned mode) {
    if (::mkdirat(folder, name.c_str(), static_cast<mode_t>(mode)) != 0) return lastError();
    return openNewFolderIn(folder, name, out);
}

}  // namespace ovl::platform
