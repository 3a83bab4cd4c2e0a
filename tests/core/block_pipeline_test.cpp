#include "core/block_pipeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace ovl::core {
namespace {

struct Seen {
    std::vector<std::uint64_t> numbers;
    std::string bytes;
};

BlockPipeline::Consumer recorder(Seen& seen, std::chrono::microseconds pause) {
    return [&seen, pause](std::uint64_t block, const unsigned char* data, std::size_t length) {
        std::this_thread::sleep_for(pause);
        seen.numbers.push_back(block);
        seen.bytes.append(reinterpret_cast<const char*>(data), length);
    };
}

// Submits up to `blocks` one-byte blocks, then finishes; the text of the failure that stopped it.
std::string feedUntilFailure(BlockPipeline& pipeline, std::size_t blocks) {
    try {
        for (std::size_t n = 0; n < blocks; ++n) {
            pipeline.buffer()[0] = 1;
            pipeline.submit(1);
        }
        pipeline.finish();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return {};
}

TEST(BlockPipeline, EveryConsumerTakesEveryBlockInOrder) {
    // A fast and a slow consumer over more blocks than buffers, empty and full blocks among them:
    // the producer must wait for the slow one and never refill a buffer it has not taken yet.
    std::string all;
    for (std::size_t i = 0; i < 3000; ++i) all += static_cast<char>(i * 11 + i / 7);
    for (const std::size_t buffers : {2, 5}) {
        SCOPED_TRACE(buffers);
        Seen fast;
        Seen slow;
        std::vector<std::uint64_t> expectedNumbers;
        {
            BlockPipeline pipeline(
                64, buffers,
                {recorder(fast, std::chrono::microseconds(0)), recorder(slow, std::chrono::microseconds(200))});
            std::size_t at = 0;
            for (std::size_t step = 0; at < all.size(); ++step) {
                const std::size_t length = std::min<std::size_t>({step % 65, all.size() - at, pipeline.bufferBytes()});
                unsigned char* buffer = pipeline.buffer();
                std::memcpy(buffer, all.data() + at, length);
                std::memset(buffer + length, 0xAA, pipeline.bufferBytes() - length);  // never seen
                pipeline.submit(length);
                expectedNumbers.push_back(step);
                at += length;
            }
            pipeline.finish();
        }
        EXPECT_EQ(fast.bytes, all);
        EXPECT_EQ(slow.bytes, all);
        EXPECT_EQ(fast.numbers, expectedNumbers);
        EXPECT_EQ(slow.numbers, expectedNumbers);
    }
}

TEST(BlockPipeline, AConsumersFailureReachesTheProducerAndStopsTheOthers) {
    // Block 2 fails in the first consumer; the producer learns it when it next asks for a buffer
    // or finishes, and the second consumer takes no block after the failure was seen.
    struct Case {
        const char* name;
        bool finishAfterThree;  // else keeps asking for buffers
    };
    for (const Case c : {Case{"finish", true}, Case{"buffer", false}}) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint64_t> others;
        BlockPipeline pipeline(
            16, 2,
            {[](std::uint64_t block, const unsigned char*, std::size_t) {
                 if (block == 2) throw std::runtime_error("block 2 failed");
             },
             [&others](std::uint64_t block, const unsigned char*, std::size_t) { others.push_back(block); }});
        EXPECT_EQ(feedUntilFailure(pipeline, c.finishAfterThree ? 3 : 100), "block 2 failed");
        EXPECT_LE(others.size(), 5u);  // at most the blocks queued before the failure was seen
    }
}

TEST(BlockPipeline, LanesTakeEveryBlockOnceAndSeveralAtOnce) {
    // Three lanes of one consumer beside a plain one, over more blocks than buffers: each block
    // reaches a lane exactly once with its own bytes, while the plain consumer still sees them all
    // in order. Block 0 waits until another lane has started block 1: only lanes running at
    // once get past that.
    std::mutex mutex;
    std::condition_variable started;
    bool secondStarted = false;
    bool overlapped = false;
    std::map<std::uint64_t, std::string> byLanes;
    Seen plain;
    std::vector<std::uint64_t> expectedNumbers;
    std::string all;
    {
        BlockPipeline pipeline(
            32, 4,
            {[&](std::uint64_t block, const unsigned char* data, std::size_t length) {
                 std::unique_lock lock(mutex);
                 if (block == 1) {
                     secondStarted = true;
                     started.notify_all();
                 }
                 if (block == 0)
                     overlapped = started.wait_for(lock, std::chrono::seconds(10), [&] { return secondStarted; });
                 EXPECT_TRUE(byLanes.emplace(block, std::string(reinterpret_cast<const char*>(data), length)).second);
             },
             recorder(plain, std::chrono::microseconds(0))},
            {3, 1});
        for (std::size_t n = 0; n < 50; ++n) {
            const std::string bytes(n % 33, static_cast<char>('a' + n % 26));
            std::memcpy(pipeline.buffer(), bytes.data(), bytes.size());
            pipeline.submit(bytes.size());
            expectedNumbers.push_back(n);
            all += bytes;
        }
        pipeline.finish();
    }
    EXPECT_TRUE(overlapped);
    ASSERT_EQ(byLanes.size(), 50u);
    std::string joined;
    for (const auto& [block, bytes] : byLanes) joined += bytes;
    EXPECT_EQ(joined, all);
    EXPECT_EQ(plain.numbers, expectedNumbers);
    EXPECT_EQ(plain.bytes, all);
}

TEST(BlockPipeline, TheFirstFailedBlockInOrderIsReportedWhicheverLaneFailsFirst) {
    // Block 2 fails at once; block 1, on another lane, fails only after that. The producer hears
    // of block 1, as a single writer going in order would have reported it, and blocks after the
    // first failure are never taken.
    std::mutex mutex;
    std::vector<std::uint64_t> taken;
    BlockPipeline pipeline(16, 8, {[&](std::uint64_t block, const unsigned char*, std::size_t) {
                               {
                                   const std::lock_guard lock(mutex);
                                   taken.push_back(block);
                               }
                               if (block == 1) {
                                   std::this_thread::sleep_for(std::chrono::milliseconds(50));
                                   throw std::runtime_error("block 1 failed");
                               }
                               if (block == 2) throw std::runtime_error("block 2 failed");
                           }},
                           {4});
    EXPECT_EQ(feedUntilFailure(pipeline, 100), "block 1 failed");
    const std::lock_guard lock(mutex);
    EXPECT_LE(taken.size(), 8u);  // at most the blocks queued before the failures were seen
    EXPECT_NE(std::find(taken.begin(), taken.end(), 0u), taken.end());
}

TEST(BlockPipeline, ReusedBuffersPassFromOnePipelineToTheNextOfTheSameSize) {
    // Each pipeline fills every buffer once and records where they lie; a pipeline that fails
    // gives its buffers back as well.
    const auto run = [](BlockBuffers* reuse, std::size_t bytes, bool fail) {
        std::vector<const unsigned char*> seen;
        std::mutex lock;
        BlockPipeline pipeline(bytes, 3, {[&](std::uint64_t, const unsigned char* data, std::size_t) {
                                   const std::lock_guard hold(lock);
                                   seen.push_back(data);
                                   if (fail) throw std::runtime_error("consumer failed");
                               }},
                               {}, reuse);
        for (int i = 0; i < 3; ++i) {
            try {
                std::memset(pipeline.buffer(), i, bytes);
                pipeline.submit(bytes);
            } catch (const std::runtime_error&) {
                break;
            }
        }
        try {
            pipeline.finish();
        } catch (const std::runtime_error&) {
        }
        std::sort(seen.begin(), seen.end());
        seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
        return seen;
    };
    BlockBuffers reuse;
    const std::size_t bytes = std::size_t{2} << 20;
    const std::vector<const unsigned char*> first = run(&reuse, bytes, false);
    ASSERT_EQ(first.size(), 3u);
    EXPECT_EQ(reuse.count(), 3u);
    EXPECT_EQ(run(&reuse, bytes, false), first);
    const std::vector<const unsigned char*> failed = run(&reuse, bytes, true);
    ASSERT_FALSE(failed.empty());
    EXPECT_TRUE(std::includes(first.begin(), first.end(), failed.begin(), failed.end()));
    EXPECT_EQ(reuse.count(), 3u);
    // Another size makes its own and leaves them for the next of its size.
    const std::vector<const unsigned char*> other = run(&reuse, bytes * 2, false);
    ASSERT_EQ(other.size(), 3u);
    EXPECT_EQ(reuse.count(), 3u);
    EXPECT_EQ(run(&reuse, bytes * 2, false), other);
    // Without reuse, nothing is kept.
    EXPECT_EQ(run(nullptr, bytes, false).size(), 3u);
}

}  // namespace
}  // namespace ovl::core
