/*
 * Checks that a union of byte regions stays sorted and merged, and that adding a region returns
 * just the parts not covered before. Regions are written as offset and length.
 */
#include "sources/region_union.h"

#include <gtest/gtest.h>

namespace ovl::sources {
namespace {

using Regions = std::vector<BadRegion>;

TEST(RegionUnion, ReturnsOnlyTheUncoveredPartsOfEachRegion) {
    struct Case {
        const char* name;
        Regions before;
        BadRegion added;
        Regions fresh;
        Regions after;
    };
    // In "bridging two" the added region spans 120 to 320. Bytes 100 to 150 and 200 to 250 are
    // known, so 150 to 200 and 250 to 320 are new, and one region from 100 to 320 remains.
    const Case cases[] = {
        {"into nothing", {}, {100, 50}, {{100, 50}}, {{100, 50}}},
        {"the same again", {{100, 50}}, {100, 50}, {}, {{100, 50}}},
        {"grown at its end", {{100, 50}}, {100, 80}, {{150, 30}}, {{100, 80}}},
        {"grown at its start", {{100, 50}}, {60, 90}, {{60, 40}}, {{60, 90}}},
        {"adjacent after", {{100, 50}}, {150, 10}, {{150, 10}}, {{100, 60}}},
        {"bridging two", {{100, 50}, {200, 50}}, {120, 200}, {{150, 50}, {250, 70}}, {{100, 220}}},
        {"inside", {{100, 50}}, {110, 10}, {}, {{100, 50}}},
        {"apart", {{100, 50}}, {300, 1}, {{300, 1}}, {{100, 50}, {300, 1}}},
        {"empty", {{100, 50}}, {10, 0}, {}, {{100, 50}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RegionUnion u;
        for (const BadRegion& r : c.before) u.add(r);
        EXPECT_EQ(u.add(c.added), c.fresh);
        EXPECT_EQ(u.regions(), c.after);
    }
}

TEST(RegionUnion, UnionOfAListIsSortedAndMerged) {
    // 100 to 150, 120 to 160 and 160 to 165 overlap or touch and become 65 bytes from 100; the
    // empty region vanishes.
    EXPECT_EQ(unionOfRegions({{500, 10}, {100, 50}, {120, 40}, {160, 5}, {0, 0}}), (Regions{{100, 65}, {500, 10}}));
    EXPECT_EQ(unionOfRegions({}), Regions{});
}

TEST(RegionUnion, ARegionReachingPastTheAddressSpaceIsCutAtItsEnd) {
    RegionUnion u;
    const std::uint64_t top = ~0ull;
    EXPECT_EQ(u.add({top - 10, 100}), (Regions{{top - 10, 10}}));
}

}  // namespace
}  // namespace ovl::sources
