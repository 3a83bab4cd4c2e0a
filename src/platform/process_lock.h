// The process-wide marker lock held for the life of the process; nothing waits on it.
#pragma once

namespace ovl::platform {

class ProcessLock {
public:
    // Takes a shared lock on "Ostrandvale.Process.lock" in the runtime folder; failures are
    // ignored (the lock then simply is not held).
    ProcessLock();
    ~ProcessLock();
    ProcessLock(const ProcessLock&) = delete;
    ProcessLock& operator=(const ProcessLock&) = delete;
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

}  // namespace ovl::platform
