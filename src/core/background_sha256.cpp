#include "core/background_sha256.h"

#include <algorithm>

namespace ovl {

BackgroundSha256::BackgroundSha256(std::size_t bufferBytes, std::size_t buffers)
    : buffer_bytes_(bufferBytes), lengths_(std::max<std::size_t>(buffers, 2), 0) {
    for (std::size_t i = 0; i < lengths_.size(); ++i) {
        buffers_.push_back(std::make_unique<unsigned char[]>(bufferBytes));
    }
    worker_ = std::thread([this] { hashAll(); });
}

BackgroundSha256::~BackgroundSha256() {
    {
        const std::lock_guard lock(mutex_);
        closing_ = true;
    }
    changed_.notify_all();
    worker_.join();
}

void BackgroundSha256::throwFailure() {
    if (failure_) std::rethrow_exception(failure_);
}

unsigned char* BackgroundSha256::buffer() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return failure_ || submitted_ - hashed_ < buffers_.size(); });
    throwFailure();
    return buffers_[submitted_ % buffers_.size()].get();
}

void BackgroundSha256::submit(std::size_t length) {
    {
        const std::lock_guard lock(mutex_);
        lengths_[submitted_ % buffers_.size()] = length;
        ++submitted_;
    }
    changed_.notify_all();
}

std::string BackgroundSha256::finishHex() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return failure_ || hashed_ == submitted_; });
    throwFailure();
    // The worker waits for more and touches the hash no more.
    return hash_.finishHex();
}

void BackgroundSha256::hashAll() {
    for (;;) {
        std::size_t index = 0;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [this] { return closing_ || hashed_ < submitted_; });
            if (closing_ || failure_) return;
            index = hashed_ % buffers_.size();
        }
        try {
            hash_.update(buffers_[index].get(), lengths_[index]);
        } catch (...) {
            const std::lock_guard lock(mutex_);
            failure_ = std::current_exception();
        }
        {
            const std::lock_guard lock(mutex_);
            ++hashed_;
        }
        changed_.notify_all();
    }
}

}  // namespace ovl
