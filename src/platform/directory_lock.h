// Advisory locks on a folder itself (flock on an open of the folder; no lock file is made in it):
// exclusive for one holder, shared for any number of them. Nothing here waits: a caller that
// must wait tries again.
//
// A process keeps a record of the folder locks it holds, so that a part of it that asks again for
// a folder it already holds (a reading pass inside a command that writes) has it at once instead
// of waiting on its own lock, which flock, whose locks belong to each open of a file, would make
// it do. A child of this program that its parent hands the parent's lock holds it as its own.
#pragma once

#include <cstdint>
#include <filesystem>

namespace ovl::platform {

class DirectoryLock {
public:
    enum class Mode { shared, exclusive };
    enum class State {
        Held,           // this process holds the lock (through this object or one it already had)
        HeldElsewhere,  // another open of the folder, in any process, holds it in a mode that excludes this one
        Unavailable,    // the folder could not be opened or locked (missing, no flock support)
    };

    // Opens the folder and tries once.
    DirectoryLock(const std::filesystem::path& directory, Mode mode);
    ~DirectoryLock();
    DirectoryLock(const DirectoryLock&) = delete;
    DirectoryLock& operator=(const DirectoryLock&) = delete;

    // Tries once more after HeldElsewhere; the state then.
    State tryAgain();
    State state() const { return state_; }
    // After HeldElsewhere: whether an exclusive lock stands in the way (a writer's), rather than
    // shared ones alone (readers'). A shared request is only ever kept out by an exclusive one.
    bool keptOutByExclusive() const { return keptOutByExclusive_; }

private:
    void attempt();

    Mode mode_;
    int fd_ = -1;  // the open that tries; handed to the process's record once it holds the lock
    std::uint64_t device_ = 0;
    std::uint64_t inode_ = 0;
    State state_ = State::Unavailable;
    bool keptOutByExclusive_ = false;
};

// The descriptor through which this process holds the folder's exclusive lock, -1 when it holds
// none: for a child of this program that must count its parent's lock as its own.
int heldExclusiveLockDescriptor(const std::filesystem::path& directory);

// The environment variable in which a parent names the descriptor of the lock it hands its child.
inline constexpr const char* kHandedDirectoryLockVariable = "OSTRANDVALE_HANDED_FOLDER_LOCK";

// Child: takes the variable from the environment (so that its own children do not inherit it)
// and records the descriptor it names as a lock this process holds, when it is an open folder
// whose exclusive lock that open holds: the same open of the file, shared with the parent, takes
// the exclusive lock again without waiting, and nothing else does. Called once, before any
// thread starts.
void adoptHandedDirectoryLock();

}  // namespace ovl::platform
