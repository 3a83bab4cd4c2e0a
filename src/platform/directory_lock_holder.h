// Which process holds a folder's (or a file's) lock, as the kernel shows it through that process's
// own open files: one of its descriptors is an open of this very folder (device and inode, as the
// folder's own status gives them) whose description in /proc holds a flock lock. Only a message
// asks this, to name who stands in a command's way; no decision rests on it.
//
// The kernel's table of locks (/proc/locks) is not asked: the process it names is the one that
// took the lock, which may have ended (and its id been given to another) while a child it handed
// the open holds the lock on, and it names a file by numbers that repeat across the subvolumes of
// a Btrfs filesystem.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

namespace ovl::platform {

struct DirectoryLockHolder {
    int processId = 0;
    unsigned realUserId = 0;       // the account that started it
    unsigned effectiveUserId = 0;  // the one it runs as
};

// A process other than this one whose open of the folder holds a flock lock, an exclusive one
// when `exclusive`, else a shared one; the one with the lowest id when several do. nullopt when
// none can be seen: the processes of other accounts are hidden from all but root, and those of
// other process id namespaces from everyone. `poll` is called between processes and every few
// thousand descriptors, and may throw to end the search.
std::optional<DirectoryLockHolder> findDirectoryLockHolder(const std::filesystem::path& directory, bool exclusive,
                                                           const std::function<void()>& poll);

// The same for the file open at `descriptor`: a process other than this one whose open of that
// file holds a flock lock of either mode (either keeps an exclusive lock out).
std::optional<DirectoryLockHolder> findFileLockHolder(int descriptor, const std::function<void()>& poll);

// The line of a descriptor's /proc fdinfo that shows the flock lock its open holds on inode
// `inode`: whether that text holds one, exclusive ("WRITE") or shared ("READ") as asked.
bool fdinfoShowsFlock(std::string_view fdinfo, std::uint64_t inode, bool exclusive);

}  // namespace ovl::platform
