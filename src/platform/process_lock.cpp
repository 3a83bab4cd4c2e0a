#include "platform/process_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "platform/known_folders.h"

namespace ovl::platform {

ProcessLock::ProcessLock() {
    try {
        const auto path = runtimeDirectory() / "Ostrandvale.Process.lock";
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) return;
        if (flock(fd, LOCK_SH | LOCK_NB) != 0) {
            close(fd);
            return;
        }
        fd_ = fd;
    } catch (...) {
        // The lock serves no one inside the program; a failure to take it changes nothing.
    }
}

ProcessLock::~ProcessLock() {
    if (fd_ >= 0) close(fd_);
}

}  // namespace ovl::platform
