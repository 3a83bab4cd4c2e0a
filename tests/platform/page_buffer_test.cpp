/*
 * Fills a page buffer at sizes on both sides of the mapping threshold, then moves it twice and
 * checks that the same memory, size and bytes arrive.
 */
#include "platform/page_buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <utility>

namespace ovl::platform {
namespace {

TEST(PageBufferTest, HeapAndMappedSizesHoldTheirBytesAndMoveOwnership) {
    for (const std::size_t size :
         {std::size_t{1}, kMappedBufferBytes - 1, kMappedBufferBytes, (std::size_t{3} << 20) + 5}) {
        SCOPED_TRACE(size);
        PageBuffer buffer(size);
        ASSERT_TRUE(buffer);
        EXPECT_EQ(buffer.size(), size);
        if (size >= kMappedBufferBytes) {
            // From the threshold up, the address must be a multiple of 2u << 20, which is 2097152
            // bytes (2 MiB).
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer.get()) % (2u << 20), 0u);
        }
        std::memset(buffer.get(), 0xA5, size);
        std::uint8_t* bytes = buffer.get();

        PageBuffer moved(std::move(buffer));
        EXPECT_FALSE(buffer);
        EXPECT_EQ(moved.get(), bytes);
        // The target already owns 16 bytes, so the assignment has to replace held memory.
        PageBuffer assigned(16);
        assigned = std::move(moved);
        EXPECT_EQ(assigned.get(), bytes);
        EXPECT_EQ(assigned.size(), size);
        EXPECT_EQ(assigned.get()[0], 0xA5);
        EXPECT_EQ(assigned.get()[size - 1], 0xA5);
    }
    EXPECT_FALSE(PageBuffer(0));
}

}  // namespace
}  // namespace ovl::platform
