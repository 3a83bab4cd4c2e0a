/*
 * Puts the words for file types in one place: the mode overload holds them, and the status
 * overload maps its kind to a type constant and asks the first. Only entries without such a
 * constant get the closing sentence.
 */
#include "platform/entry_kind.h"

#include <sys/stat.h>

namespace ovl::platform {

std::string_view entryKindText(unsigned mode) {
    const auto type = static_cast<mode_t>(mode);
    if (S_ISREG(type)) return "a regular file";
    if (S_ISDIR(type)) return "a folder";
    if (S_ISLNK(type)) return "a symbolic link";
    if (S_ISFIFO(type)) return "a FIFO";
    if (S_ISSOCK(type)) return "a socket";
    if (S_ISBLK(type)) return "a block device";
    if (S_ISCHR(type)) return "a character device";
    return "an entry of an unknown type";
}

std::string_view entryKindText(const FileStatus& status) {
    switch (status.kind) {
        case FileStatus::Kind::regular:
            return entryKindText(S_IFREG);
        case FileStatus::Kind::folder:
            return entryKindText(S_IFDIR);
        case FileStatus::Kind::link:
            return entryKindText(S_IFLNK);
        case FileStatus::Kind::other:
            // A FIFO reported as Kind::other therefore reads differently here than through the
            // mode overload, which can name it.
            if (status.blockDevice) return entryKindText(S_IFBLK);
            break;
        case FileStatus::Kind::missing:
            break;
    }
    return "an entry that is no file, folder or link";
}

}  // namespace ovl::platform
