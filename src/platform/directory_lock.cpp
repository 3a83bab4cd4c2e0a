#include "platform/directory_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/environment_variable.h"

namespace ovl::platform {
namespace {

// A folder lock this process holds: the open that holds it, its mode, and how many of this
// process's DirectoryLock objects stand on it. The open is closed, and the lock let go, when the
// last of them ends; a lock handed by the parent is never let go here.
struct HeldLock {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    int fd = -1;
    DirectoryLock::Mode mode = DirectoryLock::Mode::shared;
    unsigned holders = 0;
};

std::mutex heldMutex;
std::vector<HeldLock>& heldLocks() {
    static std::vector<HeldLock> locks;
    return locks;
}

HeldLock* findHeld(std::uint64_t device, std::uint64_t inode) {
    for (HeldLock& held : heldLocks()) {
        if (held.device == device && held.inode == inode) return &held;
    }
    return nullptr;
}

int flockRetrying(int fd, int operation) {
    int rc;
    do {
        rc = ::flock(fd, operation);
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? 0 : errno;
}

int openFolder(const std::filesystem::path& directory, std::uint64_t& device, std::uint64_t& inode) {
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return -1;
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        ::close(fd);
        return -1;
    }
    device = static_cast<std::uint64_t>(info.st_dev);
    inode = static_cast<std::uint64_t>(info.st_ino);
    return fd;
}

}  // namespace

DirectoryLock::DirectoryLock(const std::filesystem::path& directory, Mode mode) : mode_(mode) {
    fd_ = openFolder(directory, device_, inode_);
    if (fd_ < 0) return;
    attempt();
}

DirectoryLock::State DirectoryLock::tryAgain() {
    if (state_ == State::HeldElsewhere) attempt();
    return state_;
}

void DirectoryLock::attempt() {
    const std::lock_guard guard(heldMutex);
    if (HeldLock* held = findHeld(device_, inode_)) {
        // An exclusive lock asked for under this process's own shared one would wait on itself.
        if (mode_ == Mode::exclusive && held->mode == Mode::shared) {
            ::close(fd_);
            fd_ = -1;
            throw std::logic_error("a folder this process holds shared was asked for exclusively");
        }
        ++held->holders;
        ::close(fd_);
        fd_ = -1;
        state_ = State::Held;
        return;
    }
    const int error = flockRetrying(fd_, (mode_ == Mode::exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB);
    if (error == 0) {
        heldLocks().push_back({device_, inode_, fd_, mode_, 1});
        fd_ = -1;
        state_ = State::Held;
        return;
    }
    if (error != EWOULDBLOCK) {
        ::close(fd_);
        fd_ = -1;
        state_ = State::Unavailable;
        return;
    }
    state_ = State::HeldElsewhere;
    keptOutByExclusive_ = true;
    // Shared locks alone let a shared one in: one taken and let go at once says which it is.
    if (mode_ == Mode::exclusive && flockRetrying(fd_, LOCK_SH | LOCK_NB) == 0) {
        flockRetrying(fd_, LOCK_UN);
        keptOutByExclusive_ = false;
    }
}

DirectoryLock::~DirectoryLock() {
    if (state_ == State::Held) {
        const std::lock_guard guard(heldMutex);
        std::vector<HeldLock>& locks = heldLocks();
        for (auto it = locks.begin(); it != locks.end(); ++it) {
            if (it->device != device_ || it->inode != inode_) continue;
            if (--it->holders == 0) {
                ::close(it->fd);
                locks.erase(it);
            }
            break;
        }
    }
    if (fd_ >= 0) ::close(fd_);
}

int heldExclusiveLockDescriptor(const std::filesystem::path& directory) {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    const int fd = openFolder(directory, device, inode);
    if (fd < 0) return -1;
    ::close(fd);
    const std::lock_guard guard(heldMutex);
    const HeldLock* held = findHeld(device, inode);
    return held != nullptr && held->mode == DirectoryLock::Mode::exclusive ? held->fd : -1;
}

void adoptHandedDirectoryLock() {
    const std::optional<std::string> value = takeEnvironmentVariable(kHandedDirectoryLockVariable);
    if (!value) return;
    int fd = -1;
    const auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), fd);
    if (error != std::errc() || end != value->data() + value->size() || fd <= STDERR_FILENO) return;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISDIR(info.st_mode)) return;
    // Only the open that holds the exclusive lock takes it again without waiting; the same call
    // on any other open of the folder would take the lock for this process, which is as good.
    // Never a shared request here: on the parent's open it would turn the parent's lock shared.
    if (flockRetrying(fd, LOCK_EX | LOCK_NB) != 0) return;
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    const std::lock_guard guard(heldMutex);
    HeldLock held{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino), fd,
                  DirectoryLock::Mode::exclusive, 1};
    heldLocks().push_back(held);
}

}  // namespace ovl::platform
