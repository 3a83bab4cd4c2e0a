#include "capture/encode/library_call_thread.h"

#include <chrono>
#include <exception>
#include <utility>

namespace ovl::capture {
namespace {

// How long the caller waits between polls: a cancel is seen well within its 2 s.
constexpr auto kPollSlice = std::chrono::milliseconds(5);

}  // namespace

LibraryCallThread::LibraryCallThread() : thread_([this] { serve(); }) {}

LibraryCallThread::~LibraryCallThread() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void LibraryCallThread::serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return stopping_ || (call_ && !done_); });
        // A call asked for is run even when stopping: its caller may have given up waiting, but
        // it was handed over whole.
        if (!call_ || done_) return;
        const std::function<std::size_t()> call = call_;
        lock.unlock();
        std::size_t result = 0;
        std::exception_ptr failure;
        try {
            result = call();
        } catch (...) {
            failure = std::current_exception();
        }
        lock.lock();
        result_ = result;
        failure_ = failure;
        done_ = true;
        changed_.notify_all();
    }
}

std::size_t LibraryCallThread::run(std::function<std::size_t()> call, const std::function<void()>& poll) {
    std::unique_lock lock(mutex_);
    call_ = std::move(call);
    done_ = false;
    changed_.notify_all();
    while (!changed_.wait_for(lock, kPollSlice, [this] { return done_; })) {
        lock.unlock();
        poll();
        lock.lock();
    }
    call_ = nullptr;
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
    return result_;
}

}  // namespace ovl::capture
