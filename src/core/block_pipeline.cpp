#include "core/block_pipeline.h"

#include <algorithm>
#include <stdexcept>

#include "platform/page_memory.h"

namespace ovl {

void BlockPipeline::Memory::operator()(unsigned char* memory) const { platform::unmapMemory(memory, size); }

BlockPipeline::BlockPipeline(std::size_t bufferBytes, std::size_t buffers, std::vector<Consumer> consumers)
    : buffer_bytes_(bufferBytes), lengths_(std::max<std::size_t>(buffers, 2), 0), consumers_(std::move(consumers)),
      taken_(consumers_.size(), 0) {
    if (consumers_.empty() || bufferBytes == 0) throw std::invalid_argument("BlockPipeline needs consumers and room");
    // Straight from the system, on huge pages where it allows: this machine's first touch of
    // fresh memory is dear, and the buffers are touched over and over.
    for (std::size_t i = 0; i < lengths_.size(); ++i) {
        buffers_.emplace_back(static_cast<unsigned char*>(platform::mapZeroedMemory(bufferBytes)), Memory{bufferBytes});
    }
    try {
        for (std::size_t i = 0; i < consumers_.size(); ++i) workers_.emplace_back([this, i] { consume(i); });
    } catch (...) {
        stop();
        throw;
    }
}

BlockPipeline::~BlockPipeline() { stop(); }

void BlockPipeline::stop() {
    {
        const std::lock_guard lock(mutex_);
        closing_ = true;
    }
    changed_.notify_all();
    for (std::thread& worker : workers_) {
        if (worker.joinable()) worker.join();
    }
}

std::uint64_t BlockPipeline::slowest() const { return *std::min_element(taken_.begin(), taken_.end()); }

void BlockPipeline::throwFailure() {
    if (failure_) std::rethrow_exception(failure_);
}

unsigned char* BlockPipeline::buffer() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return failure_ || submitted_ - slowest() < lengths_.size(); });
    throwFailure();
    return buffers_[submitted_ % lengths_.size()].get();
}

void BlockPipeline::submit(std::size_t length) {
    {
        const std::lock_guard lock(mutex_);
        lengths_[submitted_ % lengths_.size()] = length;
        ++submitted_;
    }
    changed_.notify_all();
}

void BlockPipeline::finish() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return failure_ || slowest() == submitted_; });
    throwFailure();
}

void BlockPipeline::consume(std::size_t consumer) {
    for (;;) {
        std::uint64_t block = 0;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return closing_ || failure_ || taken_[consumer] < submitted_; });
            if (closing_ || failure_) return;
            block = taken_[consumer];
        }
        // The slot stays this consumer's until its count moves on: the producer waits for the slowest.
        const std::size_t slot = static_cast<std::size_t>(block % lengths_.size());
        try {
            consumers_[consumer](block, buffers_[slot].get(), lengths_[slot]);
        } catch (...) {
            const std::lock_guard lock(mutex_);
            if (!failure_) failure_ = std::current_exception();
        }
        {
            const std::lock_guard lock(mutex_);
            ++taken_[consumer];
        }
        changed_.notify_all();
    }
}

}  // namespace ovl
