// Another process that holds a folder's lock (flock on the folder itself), as another command
// holds it, or a file's, through a read-only open, until the object ends. A lock this test process took itself would
// count as its own.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

namespace ovl::test {

class FolderLockHolder {
public:
    // With `lockerGone` the process that takes the lock ends at once and its parent, which shares
    // the open, holds the lock on: the process the kernel's lock table names is gone.
    explicit FolderLockHolder(const std::filesystem::path& folder, bool exclusive = true, bool lockerGone = false) {
        int ready[2];
        if (::pipe(ready) != 0 || ::pipe(release_) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            const int fd = ::open(folder.c_str(), O_RDONLY);
            const int operation = (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
            bool locked = false;
            if (fd >= 0 && lockerGone) {
                const pid_t locker = ::fork();
                if (locker == 0) ::_exit(::flock(fd, operation) == 0 ? 0 : 1);
                int status = 0;
                locked = locker > 0 && ::waitpid(locker, &status, 0) == locker && WIFEXITED(status) &&
                         WEXITSTATUS(status) == 0;
            } else if (fd >= 0) {
                locked = ::flock(fd, operation) == 0;
            }
            char byte = locked ? 'y' : 'n';
            (void)!::write(ready[1], &byte, 1);
            (void)!::read(release_[0], &byte, 1);
            ::_exit(0);
        }
        char byte = 0;
        held_ = pid_ > 0 && ::read(ready[0], &byte, 1) == 1 && byte == 'y';
        ::close(ready[0]);
        ::close(ready[1]);
    }
    ~FolderLockHolder() { release(); }
    FolderLockHolder(const FolderLockHolder&) = delete;
    FolderLockHolder& operator=(const FolderLockHolder&) = delete;

    // Whether the process took the lock; its id.
    bool held() const { return held_; }
    pid_t pid() const { return pid_; }

    // Lets go: the process ends. May be called more than once.
    void release() {
        if (pid_ <= 0) return;
        (void)!::write(release_[1], "x", 1);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        ::close(release_[0]);
        ::close(release_[1]);
        pid_ = -1;
    }

private:
    int release_[2] = {-1, -1};
    pid_t pid_ = -1;
    bool held_ = false;
};

}  // namespace ovl::test
