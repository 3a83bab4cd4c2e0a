#include "platform/directory_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file_lock_table.h"

namespace ovl::platform {

DirectoryLock::DirectoryLock(const std::filesystem::path& directory) {
    const int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    int rc;
    do {
        rc = flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        state_ = errno == EWOULDBLOCK ? State::HeldElsewhere : State::Unavailable;
        if (state_ == State::HeldElsewhere) holder_ = flockHolderOf(fd);
        close(fd);
        return;
    }
    fd_ = fd;
    state_ = State::Held;
}

std::optional<int> directoryLockHolder(const std::filesystem::path& directory) {
    const int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    std::optional<int> holder = flockLockOnFolder(fd, directory);
    close(fd);
    if (holder && *holder == getpid()) return std::nullopt;
    return holder;
}

DirectoryLock::~DirectoryLock() {
    if (fd_ >= 0) close(fd_);
}

}  // namespace ovl::platform
