// An exclusive advisory lock on a folder itself (no lock file is created inside it), held while
// the object lives; nothing waits on it.
#pragma once

#include <filesystem>
#include <optional>

namespace ovl::platform {

class DirectoryLock {
public:
    enum class State {
        Held,           // this object holds the lock
        HeldElsewhere,  // another open of the folder, in any process, holds it
        Unavailable,    // the folder could not be opened or locked (missing, no flock support)
    };

    explicit DirectoryLock(const std::filesystem::path& directory);
    ~DirectoryLock();
    DirectoryLock(const DirectoryLock&) = delete;
    DirectoryLock& operator=(const DirectoryLock&) = delete;

    State state() const { return state_; }
    // When HeldElsewhere: the id of the process that holds the lock, as the kernel's lock table
    // names it; 0 when it cannot be found.
    int holderProcessId() const { return holder_; }

private:
    int fd_ = -1;
    State state_ = State::Unavailable;
    int holder_ = 0;
};

// Whether an open of the folder in another process holds its lock now, asked of the kernel's lock
// table without taking the lock, so that a writer starting meanwhile never finds it taken by the
// one who asked: the holder's process id, 0 when the table does not name it; nullopt when nobody
// else holds it, or when the folder or the table cannot be read.
std::optional<int> directoryLockHolder(const std::filesystem::path& directory);

}  // namespace ovl::platform
