#include "image/window_cache.h"

#include <gtest/gtest.h>

namespace ovl::image {
namespace {

TEST(WindowCacheTest, EvictsTheLeastRecentlyUsedWindowsOfEarlierPassesOnly) {
    WindowCache cache(300);
    for (const std::uint64_t base : {0, 100, 200}) {
        cache.beginPass();
        ASSERT_NE(cache.add({base, 100}), nullptr);
    }
    ASSERT_NE(cache.find(50), nullptr);  // 0 is now more recent than 100 and 200
    cache.beginPass();
    ASSERT_NE(cache.add({300, 100}), nullptr);
    EXPECT_EQ(cache.find(150), nullptr);
    // Older windows make room, least recently used first, but the windows of the running pass
    // stay: once only they are left, a window that does not fit is refused.
    ASSERT_NE(cache.add({400, 100}), nullptr);
    EXPECT_EQ(cache.find(250), nullptr);
    ASSERT_NE(cache.add({500, 100}), nullptr);
    EXPECT_EQ(cache.add({600, 100}), nullptr);
    EXPECT_EQ(cache.find(50), nullptr);
    EXPECT_EQ(cache.bytesHeld(), 300u);
    for (const std::uint64_t offset : {300, 499, 599}) EXPECT_NE(cache.find(offset), nullptr) << offset;
    EXPECT_EQ(cache.find(600), nullptr);
}

TEST(WindowCacheTest, AFailedPassLeavesNoneOfItsWindows) {
    WindowCache cache(1000);
    cache.beginPass();
    cache.add({0, 10});
    cache.beginPass();
    cache.add({10, 10});
    cache.add({20, 10});
    cache.dropPass();
    EXPECT_NE(cache.find(5), nullptr);
    EXPECT_EQ(cache.find(15), nullptr);
    EXPECT_EQ(cache.find(25), nullptr);
    EXPECT_EQ(cache.bytesHeld(), 10u);
    EXPECT_EQ(cache.windowCount(), 1u);
}

}  // namespace
}  // namespace ovl::image
