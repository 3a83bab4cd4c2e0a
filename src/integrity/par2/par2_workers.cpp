/*
 * Shares out a batch of numbered jobs through one record guarded by a mutex: run fills it in and
 * raises generation_, the helpers wake in helperLoop, and caller and helpers alike draw indexes
 * through takeJob. A failure goes to recordFailure, which stops further draws and makes yield
 * throw Abandoned in the jobs that call it. run returns or rethrows only once busyHelpers_ is back
 * at 0, because until then helpers may use its job by pointer.
 */
#include "integrity/par2/par2_workers.h"

#include <chrono>
#include <limits>

#include "core/parallel_jobs.h"

namespace ovl::integrity::par2 {
namespace {

// Thrown inside a helper's job when the batch is abandoned; never leaves the helper.
struct Abandoned {};

}  // namespace

unsigned par2ThreadCount(unsigned requested) {
    return core::parallelThreads(requested == 0 ? std::numeric_limits<unsigned>::max() : requested);
}

// The checkpoint runs before the lock is taken, so that helpers can go on drawing jobs meanwhile;
// what it throws passes through the job into run.
void Par2JobContext::yield() {
    if (thread_ == 0) (*workers_.checkpoint_)();
    std::lock_guard<std::mutex> lock(workers_.mutex_);
    if (workers_.abandoned_) throw Abandoned{};
}

Par2Workers::Par2Workers(unsigned threads) {
    const unsigned total = par2ThreadCount(threads);
    helpers_.reserve(total - 1);
    for (unsigned t = 1; t < total; ++t) helpers_.emplace_back([this, t] { helperLoop(t); });
}

Par2Workers::~Par2Workers() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        shuttingDown_ = true;
    }
    wake_.notify_all();
    for (auto& helper : helpers_) helper.join();
}

bool Par2Workers::takeJob(std::size_t& job) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (abandoned_ || next_ >= count_) return false;
    job = next_++;
    return true;
}

void Par2Workers::recordFailure(std::exception_ptr failure) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!failure_) failure_ = failure;
    abandoned_ = true;
}

void Par2Workers::helperLoop(unsigned thread) {
    std::size_t seen = 0;
    Par2JobContext context(*this, thread);
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // The generation, not the jobs left, wakes a helper: one that finds every job taken
            // must still count itself out of busyHelpers_, or run would wait forever.
            wake_.wait(lock, [&] { return shuttingDown_ || generation_ != seen; });
            if (shuttingDown_) return;
            seen = generation_;
        }
        std::size_t job = 0;
        while (takeJob(job)) {
            try {
                (*job_)(job, context);
            } catch (const Abandoned&) {
                break;
            } catch (...) {
                recordFailure(std::current_exception());
                break;
            }
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            --busyHelpers_;
        }
        finished_.notify_all();
    }
}

void Par2Workers::run(std::size_t count, const Job& job, const std::function<void()>& checkpoint) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        job_ = &job;
        checkpoint_ = &checkpoint;
        count_ = count;
        next_ = 0;
        abandoned_ = false;
        failure_ = nullptr;
        // With 4 threads this is 3, even for a batch of one job.
        busyHelpers_ = static_cast<unsigned>(helpers_.size());
        ++generation_;
    }
    wake_.notify_all();

    Par2JobContext context(*this, 0);
    try {
        std::size_t index = 0;
        while (takeJob(index)) {
            job(index, context);
            checkpoint();
        }
        std::unique_lock<std::mutex> lock(mutex_);
        while (busyHelpers_ > 0) {
            if (finished_.wait_for(lock, std::chrono::milliseconds(100)) == std::cv_status::timeout &&
                busyHelpers_ > 0) {
                // Helpers need the mutex to draw jobs and to count themselves out, and a throwing
                // checkpoint ends in recordFailure, which locks it again.
                lock.unlock();
                checkpoint();
                lock.lock();
            }
        }
    } catch (const Abandoned&) {
        // A helper's failure is already recorded.
    } catch (...) {
        recordFailure(std::current_exception());
    }
    std::unique_lock<std::mutex> lock(mutex_);
    // After a failure too, the helpers must be done before the caller's job and checkpoint go out
    // of use.
    finished_.wait(lock, [&] { return busyHelpers_ == 0; });
    job_ = nullptr;
    checkpoint_ = nullptr;
    if (failure_) {
        std::exception_ptr failure = failure_;
        failure_ = nullptr;
        lock.unlock();
        std::rethrow_exception(failure);
    }
}

}  // namespace ovl::integrity::par2
