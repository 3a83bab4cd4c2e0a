// Which process holds a folder's (or a file's) lock. Only a message asks this, to name who stands
// in a command's way; no decision rests on it.
//
// First as the kernel shows it through that process's own open files: one of its descriptors is
// an open of this very folder (device and inode, as the folder's own status gives them) whose
// description in /proc holds a flock lock. That is certain, but it shows only the processes whose
// opens this one may look at: its own account's, or every one to root.
//
// When none of those holds it, the kernel's table of locks (/proc/locks), which every account may
// read, names the process that took the lock on a file of the folder's device and inode numbers.
// That may be untrue: the taker may have ended (and its id been given to another) while a child
// it handed the open holds the lock on, and a Btrfs filesystem shows one device number there for
// subvolumes whose inode numbers repeat. So the table names a process only when it can be true:
// one that exists and had started when the caller saw the lock held.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace ovl::platform {

struct DirectoryLockHolder {
    int processId = 0;
    unsigned realUserId = 0;       // the account that started it
    unsigned effectiveUserId = 0;  // the one it runs as
    // Named by the lock table alone: the id may since have been given to another process.
    bool fromLockTable = false;
};

// Now, in the clock ticks since boot in which /proc gives a process's start: the moment a caller
// saw the lock held, for the functions below.
std::uint64_t ticksSinceBoot();

// A process other than this one whose open of the folder holds a flock lock, an exclusive one
// when `exclusive`, else a shared one; the one with the lowest id when several do. Else the
// lowest process id the lock table gives for such a lock that can be its holder, having started
// at `seenHeld` (ticksSinceBoot when the lock was seen held). nullopt when none can be named: the
// processes of other accounts are hidden from all but root, those of other process id namespaces
// from everyone. `poll` is called between processes and every few thousand descriptors, and may
// throw to end the search.
std::optional<DirectoryLockHolder> findDirectoryLockHolder(const std::filesystem::path& directory, bool exclusive,
                                                           std::uint64_t seenHeld, const std::function<void()>& poll);

// The same for the file open at `descriptor`: a process other than this one whose open of that
// file holds a flock lock of either mode (either keeps an exclusive lock out).
std::optional<DirectoryLockHolder> findFileLockHolder(int descriptor, std::uint64_t seenHeld,
                                                      const std::function<void()>& poll);

// The line of a descriptor's /proc fdinfo that shows the flock lock its open holds on inode
// `inode`: whether that text holds one, exclusive ("WRITE") or shared ("READ") as asked.
bool fdinfoShowsFlock(std::string_view fdinfo, std::uint64_t inode, bool exclusive);

// The processes that the text of the lock table (/proc/locks) shows as having taken a flock lock
// on the file `deviceMajor`:`deviceMinor`:`inode`, an exclusive one when `exclusive`, a shared
// one when `shared`; in the table's order. A request still waiting for its lock ("->") holds none.
std::vector<int> lockTableFlockTakers(std::string_view table, unsigned deviceMajor, unsigned deviceMinor,
                                      std::uint64_t inode, bool exclusive, bool shared);

// Whether the process whose /proc stat is `stat` had started at `seenHeld` (its start is the
// 22nd field, in ticks since boot): one started later cannot have taken a lock held then.
bool processStartedBy(std::string_view stat, std::uint64_t seenHeld);

}  // namespace ovl::platform
