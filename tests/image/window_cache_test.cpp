#include "image/window_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace ovl::image {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
constexpr std::uint64_t kPage = 4096;
constexpr std::uint64_t kSector = kWindowSectorBytes;

// Bytes none of which is zero: stored whole.
Bytes densePages(std::uint64_t length, std::uint8_t seed) {
    Bytes page(kPage);
    for (std::uint64_t i = 0; i < page.size(); ++i) page[i] = static_cast<std::uint8_t>((i * 31 + seed) % 251 + 1);
    Bytes bytes(length);
    for (std::uint64_t at = 0; at < length; at += page.size()) {
        std::copy_n(page.begin(), std::min<std::uint64_t>(page.size(), length - at),
                    bytes.begin() + static_cast<std::ptrdiff_t>(at));
        bytes[at] = static_cast<std::uint8_t>(at >> 12 | 1);  // pages differ
    }
    return bytes;
}

// Fills a window for `bytes` at `base` the way the image source does, in steps of whole sectors.
bool fill(WindowCache& cache, std::uint64_t base, const std::uint8_t* bytes, std::uint64_t length, bool wanted) {
    if (!cache.open({base, length}, wanted)) return false;
    constexpr std::uint64_t kStep = 64 * kPage;
    for (std::uint64_t at = 0; at < length; at += kStep) {
        if (!cache.append(bytes + at, std::min(kStep, length - at))) return false;
    }
    return true;
}

bool fill(WindowCache& cache, std::uint64_t base, const Bytes& bytes, bool wanted) {
    return fill(cache, base, bytes.data(), bytes.size(), wanted);
}

Bytes copyOut(WindowCache& cache, std::uint64_t offset, std::uint64_t length) {
    Bytes out(length, 0xEE);
    EXPECT_EQ(cache.copy(offset, out.data(), length), length);
    return out;
}

Bytes slice(const Bytes& bytes, std::uint64_t offset, std::uint64_t length) {
    return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                 bytes.begin() + static_cast<std::ptrdiff_t>(offset + length));
}

TEST(WindowCacheTest, SectorsKeptWithoutTrailingZerosReadBackExactly) {
    // Zero sectors, sectors with a few bytes at either end, zeros inside a sector, full sectors
    // that cross the 2 MiB pieces, and a short last sector.
    const std::uint64_t length = 3 * kMiB + 100;
    Bytes bytes(length, 0);
    bytes[5] = 1;                                                           // sector 0: one byte near its start
    bytes[2 * kPage - 1] = 2;                                               // sector 15: its last byte
    for (std::uint64_t i = 0; i < 300; ++i) bytes[3 * kPage + i * 13] = 3;  // sectors 24 to 31: zeros inside
    const Bytes dense = densePages(600 * kPage, 7);  // 2.4 MiB from 40 KiB on: past the first piece
    std::copy(dense.begin(), dense.end(), bytes.begin() + 10 * kPage);
    bytes[length - 1] = 9;

    WindowCache cache(0);
    cache.beginPass();
    const std::uint64_t base = 7 * kMiB;
    ASSERT_TRUE(fill(cache, base, bytes, true));
    EXPECT_EQ(cache.windowCount(), 1u);
    // What is held: the kept bytes in whole pieces, and the sector table.
    EXPECT_EQ(cache.bytesHeld(), 2 * kWindowPieceBytes + ((length + kSector - 1) / kSector) * 4);

    EXPECT_EQ(copyOut(cache, base, length), bytes);
    const struct {
        std::uint64_t offset;
        std::uint64_t length;
    } reads[] = {{0, 1},
                 {4, 2},
                 {kPage - 3, 7},
                 {2 * kPage - 1, kPage + 2},
                 {3 * kPage + 1, 5000},
                 {10 * kPage - 10, 20},
                 {2 * kMiB - 50, 100},
                 {length - 3, 3},
                 {610 * kPage - 1, 2},
                 {20 * kPage + 7, 100 * kPage},
                 {kSector - 1, 2},
                 {3 * kPage + 500, 30}};
    for (const auto& r : reads) {
        EXPECT_EQ(copyOut(cache, base + r.offset, r.length), slice(bytes, r.offset, r.length)) << r.offset;
    }
    // A copy stops at the window's end; outside any window nothing is copied.
    Bytes out(10);
    EXPECT_EQ(cache.copy(base + length - 4, out.data(), out.size()), 4u);
    EXPECT_EQ(cache.copy(base + length, out.data(), out.size()), 0u);
    EXPECT_EQ(cache.copy(base - 1, out.data(), out.size()), 0u);
}

TEST(WindowCacheTest, EvictionFollowsUseAndSparesTheWantedWindowOfThePass) {
    // The smallest cache holds one whole window and one piece: 66 MiB.
    WindowCache cache(0);
    // Five windows of 30 MiB, each a different stretch of the same bytes.
    const Bytes whole = densePages(64 * kMiB, 6);
    const std::uint64_t size = 30 * kMiB;
    const auto content = [&](int window) { return whole.data() + window * 8 * kMiB; };
    const std::uint64_t A = 0, B = 64 * kMiB, C = 128 * kMiB, D = 192 * kMiB, E = 256 * kMiB;
    cache.beginPass();
    ASSERT_TRUE(fill(cache, A, content(0), size, true));
    cache.beginPass();
    ASSERT_TRUE(fill(cache, B, content(1), size, true));
    EXPECT_EQ(copyOut(cache, A + 5, 10), slice(whole, 5, 10));  // A is now used more recently than B

    cache.beginPass();
    ASSERT_TRUE(fill(cache, C, content(2), size, true));  // takes B's pieces
    EXPECT_FALSE(cache.holds(B));
    EXPECT_TRUE(cache.holds(A));
    // Another window of the same pass may evict older windows (A), never the wanted one (C).
    ASSERT_TRUE(fill(cache, D, content(3), size, false));
    EXPECT_FALSE(cache.holds(A));
    // ...nor, when it is not wanted itself, one the pass added before it: E does not fit.
    EXPECT_FALSE(fill(cache, E, content(4), size, false));
    EXPECT_FALSE(cache.holds(E));
    EXPECT_EQ(cache.windowCount(), 2u);
    EXPECT_LE(cache.bytesHeld(), 66 * kMiB);
    EXPECT_EQ(copyOut(cache, C + size - 4, 4), slice(whole, 16 * kMiB + size - 4, 4));
    EXPECT_EQ(copyOut(cache, D, 3 * kMiB), slice(whole, 24 * kMiB, 3 * kMiB));

    // The wanted window of the next pass evicts what it needs, even the windows of its own pass
    // that came before it, and a window of a full 64 MiB always fits.
    cache.beginPass();
    ASSERT_TRUE(fill(cache, E, content(4), size, false));  // evicts C, the least recently used
    EXPECT_FALSE(cache.holds(C));
    ASSERT_TRUE(fill(cache, 320 * kMiB, whole, true));
    EXPECT_EQ(cache.windowCount(), 1u);
    EXPECT_EQ(copyOut(cache, 320 * kMiB + 64 * kMiB - 5000, 5000), slice(whole, 64 * kMiB - 5000, 5000));
    EXPECT_LE(cache.bytesHeld(), 66 * kMiB);
}

TEST(WindowCacheTest, AWindowThatMayNotEvictTakesOnlyFreeRoom) {
    // Room for one whole window and one piece: 66 MiB.
    WindowCache cache(0);
    const Bytes whole = densePages(64 * kMiB, 9);
    const std::uint64_t size = 30 * kMiB;
    const std::uint64_t A = 0, B = 64 * kMiB, C = 128 * kMiB;
    cache.beginPass();
    ASSERT_TRUE(fill(cache, A, whole.data(), size, true));
    cache.beginPass();
    // Free room is taken...
    ASSERT_TRUE(cache.open({B, size}, false, false));
    for (std::uint64_t at = 0; at < size; at += kMiB) ASSERT_TRUE(cache.append(whole.data() + at, kMiB));
    EXPECT_TRUE(cache.holds(B));
    // ...but no older window is evicted for it, however long ago it was used.
    cache.beginPass();
    bool kept = cache.open({C, size}, false, false);
    for (std::uint64_t at = 0; kept && at < size; at += kMiB) kept = cache.append(whole.data() + at, kMiB);
    EXPECT_FALSE(kept);
    EXPECT_FALSE(cache.holds(C));
    EXPECT_TRUE(cache.holds(A));
    EXPECT_TRUE(cache.holds(B));
    // The wanted window of a pass still evicts what it needs.
    ASSERT_TRUE(fill(cache, C, whole.data(), size, true));
    EXPECT_FALSE(cache.holds(A));
    EXPECT_EQ(copyOut(cache, C + 7, 100), slice(whole, 7, 100));
    EXPECT_LE(cache.bytesHeld(), 66 * kMiB);
}

TEST(WindowCacheTest, AFailedPassLeavesNoneOfItsWindows) {
    WindowCache cache(0);
    const Bytes bytes = densePages(3 * kPage, 1);
    cache.beginPass();
    ASSERT_TRUE(fill(cache, 0, bytes, true));
    cache.beginPass();
    ASSERT_TRUE(fill(cache, 100 * kPage, bytes, true));
    ASSERT_TRUE(fill(cache, 200 * kPage, bytes, false));
    ASSERT_TRUE(cache.open({300 * kPage, 3 * kPage}, false));  // left half filled
    ASSERT_TRUE(cache.append(bytes.data(), kPage));
    cache.dropPass();
    EXPECT_EQ(copyOut(cache, 5, 10), slice(bytes, 5, 10));
    for (const std::uint64_t offset : {100 * kPage, 200 * kPage, 300 * kPage}) {
        Bytes out(1);
        EXPECT_EQ(cache.copy(offset, out.data(), 1), 0u) << offset;
    }
    EXPECT_EQ(cache.windowCount(), 1u);
    // The dropped windows' pieces wait for reuse within the budget.
    EXPECT_EQ(cache.bytesHeld(), 4 * kWindowPieceBytes + (3 * kPage / kSector) * 4);
}

}  // namespace
}  // namespace ovl::image
