/*
 * One worker thread sleeps until request() sets a flag, then flushes the descriptor with the mutex
 * released, so callers never wait on the device.
 */
#include "core/background_sync.h"

#include "platform/durable_file.h"

namespace ovl::core {

// thread_ is declared last, so run() starts only once the mutex and flags exist.
BackgroundSync::BackgroundSync(int descriptor) : descriptor_(descriptor), thread_([this] { run(); }) {}

BackgroundSync::~BackgroundSync() { stop(); }

void BackgroundSync::request() {
    {
        const std::lock_guard lock(mutex_);
        wanted_ = true;
    }
    wake_.notify_one();
}

int BackgroundSync::failure() {
    const std::lock_guard lock(mutex_);
    return failure_;
}

int BackgroundSync::stop() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
    // Read without the lock: the joined thread was its only writer.
    return failure_;
}

void BackgroundSync::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || wanted_; });
        if (stopping_) return;
        // Cleared before the flush, so a request() arriving during it causes another pass.
        wanted_ = false;
        lock.unlock();
        const int error = platform::syncFileData(descriptor_);
        lock.lock();
        if (error != 0 && failure_ == 0) failure_ = error;
    }
}

}  // namespace ovl::core
