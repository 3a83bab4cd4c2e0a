// What a file that a command writes inherits, so that a command run as root on another user's
// archive leaves every file as that user had it (a lab's umask 077 keeps an image private): a
// file written in place of another keeps the replaced file's owner, group and mode (unless that
// file, in a sticky folder open to all, is another account's, neither root's nor the archive's
// nor the folder owner's: then it is written as a new file); a new file
// inside the archive of an open ArchiveOwnershipScope takes those of the archive's reference
// file ("manifest.toml", or the capture journal of an unfinished archive) when root, this account
// or the archive folder's owner owns it; one of another account's (put there after the archive
// lost its own) is no reference, and a new file then takes the archive folder's owner and group.
// Any other new file keeps what its creation gave it (kFileMode less the umask, the process's own
// owner).
#pragma once

#include <filesystem>
#include <optional>

#include "platform/file_ownership.h"

namespace ovl::core {

// While it lives, new files inside `archiveDir` take the owner, group and mode of its file
// `reference` (as it was when the scope opened; nothing when it is no regular file), or, where
// another account owns that file, the archive folder's owner and group. One
// archive at a time: a scope opened inside another stands for the outer one until it closes.
class ArchiveOwnershipScope {
public:
    explicit ArchiveOwnershipScope(const std::filesystem::path& archiveDir,
                                   const std::filesystem::path& reference = "manifest.toml");
    ~ArchiveOwnershipScope();
    ArchiveOwnershipScope(const ArchiveOwnershipScope&) = delete;
    ArchiveOwnershipScope& operator=(const ArchiveOwnershipScope&) = delete;

    struct Reference {
        std::filesystem::path archiveDir;   // absolute, without a trailing separator
        platform::FileOwnership ownership;  // of the reference file, or the folder's owner and group
        bool withMode = true;               // false: the new file keeps the mode its creation gave it
    };

private:
    std::optional<Reference> outer_;
};

// Gives the open file `fd`, about to take the name `name` in the open folder `folder` (at
// `folderPath`), what it inherits; from any thread. 0 or the errno of the failed call.
int inheritOwnershipIn(int folder, const std::filesystem::path& folderPath, const std::filesystem::path& name, int fd);
// The same for the file about to take the path `target`.
int inheritOwnership(const std::filesystem::path& target, int fd);
// Gives the open file `fd`, just created at `path`, what a new file there inherits.
int inheritNewFileOwnership(const std::filesystem::path& path, int fd);
// Gives the folder just made at `path` the owner and group a new file there inherits, and its
// mode with the search bit beside every read bit (0640 gives 0750); 0 when nothing is inherited.
int inheritNewFolderOwnership(const std::filesystem::path& path);

}  // namespace ovl::core
