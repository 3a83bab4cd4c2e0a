/*
 * Pins down how allocation maps are built, either range by range in ascending order with
 * addAllocatedRange or from an unsorted list with mergeAllocatedRanges. Both join touching ranges,
 * drop empty ones and refuse overflow and oversized maps, but only the merge accepts overlaps.
 * Refusals are compared by their exact text.
 */
#include "image/allocated_ranges.h"

#include <gtest/gtest.h>

#include "test_support/error_text.h"

namespace ovl::image {
namespace {

using test::errorOf;
using Regions = std::vector<sources::BadRegion>;

TEST(AllocatedRangesTest, AddExtendsTouchingRangesAndRefusesOverlapsAndOverflow) {
    Regions map;
    addAllocatedRange(map, 0, 10);
    addAllocatedRange(map, 10, 5);
    addAllocatedRange(map, 30, 0);
    EXPECT_EQ(map, (Regions{{0, 15}}));
    EXPECT_EQ(errorOf([&] { addAllocatedRange(map, 14, 1); }), "overlapping allocation ranges");
    // 20 + (UINT64_MAX - 19) is one past the largest 64-bit value; one byte less, as added below,
    // ends exactly at UINT64_MAX and fits.
    EXPECT_EQ(errorOf([&] { addAllocatedRange(map, 20, UINT64_MAX - 19); }), "allocation range overflow");
    addAllocatedRange(map, 20, UINT64_MAX - 20);
    EXPECT_EQ(map, (Regions{{0, 15}, {20, UINT64_MAX - 20}}));
}

TEST(AllocatedRangesTest, MapStopsAtItsRangeLimit) {
    Regions map;
    // One-byte ranges at even offsets leave one-byte gaps, so none of them join.
    for (std::uint64_t i = 0; i < kMaxAllocatedRanges; ++i) addAllocatedRange(map, i * 2, 1);
    // A touching range still extends the last one at the limit; a separate one does not fit.
    addAllocatedRange(map, kMaxAllocatedRanges * 2 - 1, 1);
    EXPECT_EQ(map.size(), kMaxAllocatedRanges);
    EXPECT_EQ(errorOf([&] { addAllocatedRange(map, kMaxAllocatedRanges * 2 + 1, 1); }),
              "allocation map exceeds range limit");

    Regions separate;
    // One range too many, in descending order and with gaps, so joining cannot bring the count
    // down.
    for (std::uint64_t i = 0; i <= kMaxAllocatedRanges; ++i) separate.push_back({(kMaxAllocatedRanges - i) * 2, 1});
    EXPECT_EQ(errorOf([&] { mergeAllocatedRanges(separate); }), "allocation map exceeds range limit");
}

TEST(AllocatedRangesTest, MergeSortsAndJoinsOverlappingOrTouchingRanges) {
    EXPECT_EQ(mergeAllocatedRanges({{20, 5}, {0, 10}, {5, 20}, {30, 0}}), (Regions{{0, 25}}));
    // {2, 3} lies inside {0, 10} and must not shorten it; {10, 2} then extends the end to 12.
    EXPECT_EQ(mergeAllocatedRanges({{40, 5}, {0, 10}, {10, 2}, {2, 3}}), (Regions{{0, 12}, {40, 5}}));
    EXPECT_EQ(mergeAllocatedRanges({}), Regions{});
    EXPECT_EQ(errorOf([&] { mergeAllocatedRanges({{0, 1}, {5, UINT64_MAX}}); }), "allocation range overflow");
}

}  // namespace
}  // namespace ovl::image
