// Runs a blocking library call on a thread of its own while the caller waits for it in slices,
// so that the caller can give up waiting (on a cancel) without the call being cut short: a
// zstd call that waits for a worker's job can take minutes at the highest levels. Whatever the
// call uses must outlive it; the destructor waits for a call still running.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

namespace ovl::capture {

class LibraryCallThread {
public:
    LibraryCallThread();
    ~LibraryCallThread();
    LibraryCallThread(const LibraryCallThread&) = delete;
    LibraryCallThread& operator=(const LibraryCallThread&) = delete;

    // Runs `call` on the thread and returns its result, calling `poll` on the calling thread
    // between waits of at most a few milliseconds. An exception from `call` is rethrown here;
    // one from `poll` leaves the call running, and no other call may be made afterwards.
    std::size_t run(std::function<std::size_t()> call, const std::function<void()>& poll);

private:
    void serve();

    std::mutex mutex_;
    std::condition_variable changed_;
    std::function<std::size_t()> call_;  // set while a call is asked for or running
    bool done_ = false;
    std::size_t result_ = 0;
    std::exception_ptr failure_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace ovl::capture
