// The kernel's table of the file locks held now (/proc/locks): which process holds a flock()
// lock on a file, so that a refusal can name the run that stands in its way.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace ovl::platform {

// The process id that the table's text gives for the flock() lock on the file of that device
// (major, minor) and inode; 0 when no line names one (a waiter's "->" line does not count, and
// the table shows 0 for a holder in a process id namespace the reader cannot see).
int flockHolderInTable(std::string_view table, unsigned deviceMajor, unsigned deviceMinor, std::uint64_t inode);

// Whether the table shows a flock() lock held on that file: the holder's process id as above, 0
// when the table hides it; nullopt when no line holds a lock on the file.
std::optional<int> flockLockInTable(std::string_view table, unsigned deviceMajor, unsigned deviceMinor,
                                    std::uint64_t inode);

// The same for the open file, read from /proc/locks now; 0 when the table cannot be read or names
// no holder (the holder may also have let go meanwhile).
int flockHolderOf(int fd);

// Whether a flock() lock is held on the open folder now, read from /proc/locks: the holder's
// process id, 0 when the table hides it; nullopt when none is held or the table cannot be read.
// The table names a file by its filesystem's device, which a file's own status may not give (a
// Btrfs subvolume shows a device of its own): the device of the mount that holds the folder is
// tried too.
std::optional<int> flockLockOnFolder(int fd, const std::filesystem::path& folder);

}  // namespace ovl::platform
