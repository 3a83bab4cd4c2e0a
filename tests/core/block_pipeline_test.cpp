#include "core/block_pipeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace ovl {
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
            BlockPipeline pipeline(64, buffers,
                                   {recorder(fast, std::chrono::microseconds(0)),
                                    recorder(slow, std::chrono::microseconds(200))});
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
        BlockPipeline pipeline(16, 2,
                               {[](std::uint64_t block, const unsigned char*, std::size_t) {
                                    if (block == 2) throw std::runtime_error("block 2 failed");
                                },
                                [&others](std::uint64_t block, const unsigned char*, std::size_t) {
                                    others.push_back(block);
                                }});
        std::string error;
        try {
            for (std::size_t n = 0; n < (c.finishAfterThree ? 3 : 100); ++n) {
                pipeline.buffer()[0] = 1;
                pipeline.submit(1);
            }
            pipeline.finish();
        } catch (const std::runtime_error& e) {
            error = e.what();
        }
        EXPECT_EQ(error, "block 2 failed");
        EXPECT_LE(others.size(), 5u);  // at most the blocks queued before the failure was seen
    }
}

}  // namespace
}  // namespace ovl
