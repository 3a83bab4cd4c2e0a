#include "core/block_pipeline.h"

#include <algorithm>
#include <stdexcept>

#include "platform/page_memory.h"

namespace ovl::core {

void BlockBuffers::Memory::operator()(unsigned char* memory) const { platform::unmapMemory(memory, size); }

BlockPipeline::BlockPipeline(std::size_t bufferBytes, std::size_t buffers, std::vector<Consumer> consumers,
                             const std::vector<std::size_t>& lanes, BlockBuffers* reuse)
    : buffer_bytes_(bufferBytes),
      reuse_(reuse),
      lengths_(std::max<std::size_t>(buffers, 2), 0),
      consumers_(std::move(consumers)) {
    if (consumers_.empty() || bufferBytes == 0) throw std::invalid_argument("BlockPipeline needs consumers and room");
    for (std::size_t c = 0; c < consumers_.size(); ++c) {
        const std::size_t count = std::max<std::size_t>(c < lanes.size() ? lanes[c] : 1, 1);
        for (std::size_t j = 0; j < count; ++j) lanes_.push_back({c, count, j});
    }
    // Straight from the system, on huge pages where it allows: this machine's first touch of
    // fresh memory is dear, and the buffers are touched over and over.
    while (reuse_ != nullptr && !reuse_->held_.empty() && buffers_.size() < lengths_.size()) {
        if (reuse_->held_.back().get_deleter().size == bufferBytes) buffers_.push_back(std::move(reuse_->held_.back()));
        reuse_->held_.pop_back();
    }
    while (buffers_.size() < lengths_.size()) {
        buffers_.emplace_back(static_cast<unsigned char*>(platform::mapZeroedMemory(bufferBytes)),
                              BlockBuffers::Memory{bufferBytes});
    }
    try {
        for (std::size_t i = 0; i < lanes_.size(); ++i) workers_.emplace_back([this, i] { consume(i); });
    } catch (...) {
        stop();
        throw;
    }
}

BlockPipeline::~BlockPipeline() {
    stop();
    if (reuse_ == nullptr) return;
    reuse_->held_.clear();
    for (auto& buffer : buffers_) reuse_->held_.push_back(std::move(buffer));
}

std::uint64_t BlockPipeline::stop() {
    {
        const std::lock_guard lock(mutex_);
        closing_ = true;
    }
    changed_.notify_all();
    for (std::thread& worker : workers_) {
        if (worker.joinable()) worker.join();
    }
    return slowest();
}

std::uint64_t BlockPipeline::slowest() const {
    // A lane ahead of the blocks submitted waits for its next one: the count of the whole is
    // never above the blocks submitted, since the lane of the next block to come is not past it.
    std::uint64_t least = UINT64_MAX;
    for (const Lane& lane : lanes_) least = std::min(least, lane.next);
    return least;
}

bool BlockPipeline::failureSettled() const {
    // Blocks before the failed one are still taken, so that the failure reported is the one of
    // the first block that failed, whichever lane met it first.
    return failure_ && std::all_of(lanes_.begin(), lanes_.end(), [this](const Lane& lane) {
               return lane.next >= failedBlock_ || lane.next >= submitted_;
           });
}

void BlockPipeline::throwFailure() {
    if (failure_) std::rethrow_exception(failure_);
}

unsigned char* BlockPipeline::buffer() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return failureSettled() || (!failure_ && submitted_ - slowest() < lengths_.size()); });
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
    changed_.wait(lock, [this] { return failureSettled() || (!failure_ && slowest() == submitted_); });
    throwFailure();
}

void BlockPipeline::consume(std::size_t lane) {
    Lane& self = lanes_[lane];
    for (;;) {
        std::uint64_t block = 0;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return closing_ || self.next >= failedBlock_ || self.next < submitted_; });
            if (closing_ || self.next >= failedBlock_) return;
            block = self.next;
        }
        // The slot stays this lane's until its count moves on: the producer waits for the slowest.
        const std::size_t slot = static_cast<std::size_t>(block % lengths_.size());
        std::exception_ptr failure;
        try {
            consumers_[self.consumer](block, buffers_[slot].get(), lengths_[slot]);
        } catch (...) {
            failure = std::current_exception();
        }
        {
            const std::lock_guard lock(mutex_);
            // A failed block does not count as finished.
            if (!failure) self.next += self.stride;
            if (failure && block < failedBlock_) {
                failedBlock_ = block;
                failure_ = failure;
            }
        }
        changed_.notify_all();
    }
}

}  // namespace ovl::core
