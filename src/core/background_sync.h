// Flushes of an open file to stable storage on a thread of their own: whoever asks goes on at
// once, and asks made while a flush runs are served by one more flush after it. The first
// failure is kept for the owner, since the file system may not report it again.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

namespace ovl::core {

class BackgroundSync {
public:
    explicit BackgroundSync(int descriptor);
    // stop().
    ~BackgroundSync();
    BackgroundSync(const BackgroundSync&) = delete;
    BackgroundSync& operator=(const BackgroundSync&) = delete;

    // Asks for a flush of what was written so far; does not wait for it.
    void request();
    // The errno of the first failed flush, 0 while none failed.
    int failure();
    // Waits for the flush running, drops any asked for and not begun, and returns failure().
    int stop();

private:
    void run();

    int descriptor_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool wanted_ = false;
    bool stopping_ = false;
    int failure_ = 0;
    std::thread thread_;
};

}  // namespace ovl::core
