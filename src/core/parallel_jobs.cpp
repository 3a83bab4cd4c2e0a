/*
 * Hands out job numbers from a counter under a mutex to the calling thread and its helpers, keeps
 * each job's exception in a slot of its own, and rethrows the first one in job order after the
 * helpers have been joined.
 */
#include "core/parallel_jobs.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace ovl::core {

void runParallelJobs(std::size_t count, unsigned threads,
                     const std::function<void(std::size_t job, unsigned thread)>& job) {
    std::mutex mutex;
    std::size_t next = 0;
    bool stopped = false;
    std::vector<std::exception_ptr> failures(count);
    const auto work = [&](unsigned thread) {
        for (;;) {
            std::size_t taken = 0;
            {
                const std::lock_guard<std::mutex> lock(mutex);
                if (stopped || next == count) return;
                taken = next++;
            }
            try {
                job(taken, thread);
            } catch (...) {
                const std::lock_guard<std::mutex> lock(mutex);
                failures[taken] = std::current_exception();
                stopped = true;
            }
        }
    };
    // The calling thread counts as one: 3 jobs on 8 threads start 2 helpers. With no jobs nothing
    // is subtracted, since 0 - 1 would wrap to a huge count.
    const std::size_t helpers = std::min<std::size_t>(count, std::max(threads, 1u)) - (count == 0 ? 0 : 1);
    std::vector<std::thread> started;
    started.reserve(helpers);
    for (unsigned i = 1; i <= helpers; ++i) {
        try {
            started.emplace_back(work, i);
        } catch (const std::system_error&) {
            break;  // fewer threads do the same jobs
        }
    }
    work(0);
    // The helpers use this frame's locals by reference, so they must end before the slots are read
    // or the function returns.
    for (std::thread& thread : started) thread.join();
    for (const std::exception_ptr& failure : failures) {
        if (failure) std::rethrow_exception(failure);
    }
}

unsigned parallelThreads(unsigned most) {
    return std::clamp(std::thread::hardware_concurrency(), 1u, std::max(most, 1u));
}

}  // namespace ovl::core
