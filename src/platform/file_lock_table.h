// The kernel's table of the file locks held now (/proc/locks): which process holds a flock()
// lock on a file, so that a refusal can name the run that stands in its way.
#pragma once

#include <cstdint>
#include <string_view>

namespace ovl::platform {

// The process id that the table's text gives for the flock() lock on the file of that device
// (major, minor) and inode; 0 when no line names one (a waiter's "->" line does not count, and
// the table shows 0 for a holder in a process id namespace the reader cannot see).
int flockHolderInTable(std::string_view table, unsigned deviceMajor, unsigned deviceMinor, std::uint64_t inode);

// The same for the open file, read from /proc/locks now; 0 when the table cannot be read or names
// no holder (the holder may also have let go meanwhile).
int flockHolderOf(int fd);

}  // namespace ovl::platform
