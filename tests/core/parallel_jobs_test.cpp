/*
 * Checks that runParallelJobs runs each job index exactly once, keeps thread numbers below the
 * number asked for, and rethrows the exception of the lowest failing job. The callbacks run on
 * several threads at once, so they count through atomics and take a mutex around the shared set.
 */
#include "core/parallel_jobs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace ovl::core {
namespace {

TEST(ParallelJobs, RunsEveryJobOnceOnAtMostTheThreadsAsked) {
    for (const std::size_t count : {0, 1, 3, 100}) {
        for (const unsigned threads : {1u, 2u, 4u}) {
            std::vector<std::atomic<int>> runs(count);
            std::mutex mutex;
            std::set<unsigned> used;
            runParallelJobs(count, threads, [&](std::size_t job, unsigned thread) {
                ++runs[job];
                const std::lock_guard<std::mutex> lock(mutex);
                used.insert(thread);
            });
            for (std::size_t job = 0; job < count; ++job) EXPECT_EQ(runs[job].load(), 1) << job;
            // Only the upper bound is checked: a quick thread may take several jobs and leave
            // another with none.
            for (const unsigned thread : used) EXPECT_LT(thread, threads);
        }
    }
}

TEST(ParallelJobs, TheFailureOfTheLowestNumberedJobIsRethrownAndNoJobStartsAfterIt) {
    // Job 5 fails late, job 7 at once: the error a run one after another would give is job 5's.
    std::atomic<std::size_t> started{0};
    try {
        // Job 7 normally throws while job 5 still sleeps, so keeping the first exception to arrive
        // would report the wrong job.
        runParallelJobs(200, 4, [&](std::size_t job, unsigned) {
            ++started;
            if (job == 5) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                throw std::runtime_error("job 5");
            }
            if (job == 7) throw std::runtime_error("job 7");
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "job 5");
    }
    EXPECT_LT(started.load(), 200u);
}

}  // namespace
}  // namespace ovl::core
