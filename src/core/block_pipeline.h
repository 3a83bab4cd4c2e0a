// A ring of equal buffers that one producer fills in order and that every consumer, each on a
// thread of its own, takes in the same order: writing a block, hashing it and producing the next
// ones all overlap, and a buffer is handed out again only once every consumer is done with it.
// A consumer given several lanes takes the blocks on that many threads, lane j the blocks j,
// j + lanes, ...: for work whose blocks do not depend on one another (each written at its own
// offset), so that several are in flight at once.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace ovl::core {

// The buffers of pipelines made one after another (the large files of one extraction): each
// pipeline takes them over and gives them back when it ends, so that their pages are touched
// fresh only once. Buffers of another size are made afresh.
class BlockBuffers {
public:
    BlockBuffers() = default;
    BlockBuffers(const BlockBuffers&) = delete;
    BlockBuffers& operator=(const BlockBuffers&) = delete;

    // The buffers held between two pipelines.
    std::size_t count() const { return held_.size(); }

private:
    friend class BlockPipeline;
    struct Memory {
        void operator()(unsigned char* memory) const;
        std::size_t size;
    };
    std::vector<std::unique_ptr<unsigned char, Memory>> held_;
};

class BlockPipeline {
public:
    // Called with the block's number (0, 1, ... in submission order), its bytes and their count.
    // A consumer that throws stops the pipeline; the exception reaches the producer (of the
    // first block in order that failed, when lanes fail apart).
    using Consumer = std::function<void(std::uint64_t block, const unsigned char* data, std::size_t length)>;

    // `buffers` buffers of `bufferBytes` each (at least two), at least one consumer. `lanes[i]`
    // is the number of threads of consumer i (1 where missing or 0).
    // With `reuse`, its buffers of this size are taken over and every buffer goes back to it at
    // the end.
    BlockPipeline(std::size_t bufferBytes, std::size_t buffers, std::vector<Consumer> consumers,
                  const std::vector<std::size_t>& lanes = {}, BlockBuffers* reuse = nullptr);
    // stop(), and the buffers back to `reuse`.
    ~BlockPipeline();
    BlockPipeline(const BlockPipeline&) = delete;
    BlockPipeline& operator=(const BlockPipeline&) = delete;

    std::size_t bufferBytes() const { return buffer_bytes_; }
    std::size_t bufferCount() const { return lengths_.size(); }
    // The buffer to fill next; waits while every buffer is still queued. Throws a consumer's failure.
    unsigned char* buffer();
    // Hands the first `length` bytes of the buffer from buffer() to every consumer.
    void submit(std::size_t length);
    // Waits until every consumer has taken every submitted block; throws a consumer's failure.
    void finish();
    // Stops every consumer after the block it is on, without waiting for the queued ones, and
    // returns how many blocks, counted from the first, every consumer had finished.
    std::uint64_t stop();

private:
    // One thread of a consumer: its lane `lane` of `lanes`.
    struct Lane {
        std::size_t consumer;
        std::uint64_t stride;
        std::uint64_t next;  // the next block it takes; every earlier one of its lane is done
    };

    void consume(std::size_t lane);
    std::uint64_t slowest() const;
    bool failureSettled() const;
    void throwFailure();

    std::size_t buffer_bytes_;
    std::vector<std::unique_ptr<unsigned char, BlockBuffers::Memory>> buffers_;
    BlockBuffers* reuse_;
    std::vector<std::size_t> lengths_;
    std::vector<Consumer> consumers_;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t submitted_ = 0;
    // Every block below the smallest `next` is done by every consumer: the lane that owns it is past it.
    std::vector<Lane> lanes_;
    bool closing_ = false;
    std::exception_ptr failure_;
    std::uint64_t failedBlock_ = UINT64_MAX;  // the block of failure_
    std::vector<std::thread> workers_;
};

}  // namespace ovl::core
