// Waking a thread out of a blocking system call: the counterpart of cancelling another thread's
// synchronous I/O. A signal with a handler that does nothing but mark the receiving thread is
// sent to it; the blocked call returns EINTR and the platform calls that honour the mark give up
// instead of retrying. Calls stuck in uninterruptible device waits stay stuck; their threads
// are then left behind by their callers.
#pragma once

#include <thread>

namespace ovl::platform {

// Marks the thread and wakes it from an interruptible system call. The thread must still be
// joinable (neither joined nor detached). Never blocks; failures are ignored.
void interruptThread(std::thread& thread);

// True once interruptThread has reached the calling thread.
bool currentThreadInterrupted();

}  // namespace ovl::platform
