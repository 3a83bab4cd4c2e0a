// The owner, group and permission bits of a file, read from one file and given to another: a
// file that a command run as root writes in place of another user's keeps being that user's.
// Every function returns 0 or the errno of the failed call.
#pragma once

#include <filesystem>

namespace ovl::platform {

struct FileOwnership {
    unsigned owner = 0;
    unsigned group = 0;
    unsigned mode = 0;  // the permission bits only (0777)
};

// Of the regular file `name` (one component) in an open folder, never through a link: ENOENT
// when nothing is there, notRegularFile for a link or anything else, and when root asks, for a
// file with a second name that the folder's owner does not own.
int regularFileOwnershipIn(int folder, const std::filesystem::path& name, FileOwnership& out);
// The same for a path; its last component is not followed, and inside an archive folder's
// boundary no link on the way is either (refused, as every path function of this layer does).
int regularFileOwnership(const std::filesystem::path& path, FileOwnership& out);
// Of an open file or folder of any kind.
int openFileOwnership(int fd, FileOwnership& out);
// Gives the open file this owner and group where they differ from its own, then exactly these
// permission bits. A process that may not give a file away (not root) leaves it its own, and one
// whose file the filesystem gave another owner (a FAT or exFAT mount's, a share's mapped account)
// leaves it the bits the filesystem gives it when it may not set them.
int giveOwnership(int fd, const FileOwnership& ownership);

}  // namespace ovl::platform
