// The worker threads of the PAR2 engine: a batch of independent jobs shared between the calling
// thread and up to (threads - 1) helpers. Results do not depend on which thread runs a job.
// Only the calling thread runs the checkpoint (progress and cancellation): after each of its own
// jobs, at the yield points of a long job it runs, and every 100 ms while it waits for helpers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace ovl::integrity::par2 {

class Par2Workers;

// What a job sees of where it runs.
class Par2JobContext {
public:
    // 0 on the calling thread, 1..threads-1 on helpers: an index for per-thread scratch space.
    unsigned thread() const { return thread_; }
    // A long or waiting job calls this between pieces: the calling thread runs its checkpoint
    // here (which may throw), and any thread leaves the job when the batch is being abandoned.
    void yield();

private:
    friend class Par2Workers;
    Par2JobContext(Par2Workers& workers, unsigned thread) : workers_(workers), thread_(thread) {}
    Par2Workers& workers_;
    unsigned thread_;
};

class Par2Workers {
public:
    using Job = std::function<void(std::size_t job, Par2JobContext& context)>;

    // `threads` counts the calling thread; 0 means every hardware thread.
    explicit Par2Workers(unsigned threads);
    ~Par2Workers();
    Par2Workers(const Par2Workers&) = delete;
    Par2Workers& operator=(const Par2Workers&) = delete;

    unsigned threads() const { return static_cast<unsigned>(helpers_.size()) + 1; }

    // Runs jobs 0..count-1, roughly in order, and returns when all are done. The first exception
    // (from a job or the checkpoint) abandons the jobs not yet started, waits for the running
    // ones and is rethrown here.
    void run(std::size_t count, const Job& job, const std::function<void()>& checkpoint);

private:
    friend class Par2JobContext;
    void helperLoop(unsigned thread);
    bool takeJob(std::size_t& job);
    void recordFailure(std::exception_ptr failure);

    std::vector<std::thread> helpers_;
    std::mutex mutex_;
    std::condition_variable wake_;      // helpers wait for a batch
    std::condition_variable finished_;  // the caller waits for helpers
    std::size_t generation_ = 0;
    bool shuttingDown_ = false;
    const Job* job_ = nullptr;
    const std::function<void()>* checkpoint_ = nullptr;
    std::size_t count_ = 0;
    std::size_t next_ = 0;
    unsigned busyHelpers_ = 0;
    bool abandoned_ = false;
    std::exception_ptr failure_;
};

// State shared between the jobs of a batch: a job changes it under the lock and wakes the
// waiters; a job that needs a condition waits for it, yielding every 50 ms meanwhile (so the
// calling thread keeps its checkpoint and an abandoned batch ends the wait). A job may only wait
// for jobs handed out before it.
class Par2JobSignal {
public:
    template <typename Change>
    void update(Change change) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            change();
        }
        changed_.notify_all();
    }

    template <typename Ready>
    void waitUntil(Par2JobContext& context, Ready ready) {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!ready()) {
            if (!changed_.wait_for(lock, std::chrono::milliseconds(50), ready)) {
                lock.unlock();
                context.yield();
                lock.lock();
            }
        }
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
};

// The number of threads to use for `requested` (0: all hardware threads), at least 1.
unsigned par2ThreadCount(unsigned requested);

}  // namespace ovl::integrity::par2
