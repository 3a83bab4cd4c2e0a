#include "sources/region_union.h"

#include <algorithm>
#include <limits>

namespace ovl::sources {

std::vector<BadRegion> RegionUnion::add(const BadRegion& region) {
    std::vector<BadRegion> fresh;
    if (region.length == 0) return fresh;
    const std::uint64_t start = region.offset;
    const std::uint64_t end = regionEnd(region);

    // The first span that could touch [start, end): the last one starting at or before start.
    auto it = spans_.upper_bound(start);
    if (it != spans_.begin()) --it;
    std::uint64_t cursor = start;
    std::uint64_t mergedStart = start;
    std::uint64_t mergedEnd = end;
    while (it != spans_.end() && it->first <= end) {
        if (it->second < start) {
            ++it;
            continue;
        }
        if (it->first > cursor) fresh.push_back({cursor, it->first - cursor});
        cursor = std::max(cursor, it->second);
        mergedStart = std::min(mergedStart, it->first);
        mergedEnd = std::max(mergedEnd, it->second);
        it = spans_.erase(it);
    }
    if (cursor < end) fresh.push_back({cursor, end - cursor});
    spans_.emplace(mergedStart, mergedEnd);
    return fresh;
}

std::vector<BadRegion> RegionUnion::regions() const {
    std::vector<BadRegion> out;
    out.reserve(spans_.size());
    for (const auto& [start, end] : spans_) out.push_back({start, end - start});
    return out;
}

std::uint64_t regionEnd(const BadRegion& region) {
    constexpr std::uint64_t last = std::numeric_limits<std::uint64_t>::max();
    return region.length > last - region.offset ? last : region.offset + region.length;
}

std::vector<BadRegion> unionOfRegions(const std::vector<BadRegion>& regions) {
    RegionUnion all;
    for (const BadRegion& region : regions) all.add(region);
    return all.regions();
}

}  // namespace ovl::sources
