/*
 * Builds allocation maps in two ways: by appending ranges that already ascend, or by sorting and
 * merging ranges in any order. The merge resolves overlaps itself and hands each separate range to
 * the append, which enforces the range limit.
 */
#include "image/allocated_ranges.h"

#include <algorithm>
#include <limits>

#include "base/tool_error.h"

namespace ovl::image {
namespace {

std::uint64_t checkedEnd(std::uint64_t offset, std::uint64_t length) {
    if (length > std::numeric_limits<std::uint64_t>::max() - offset) throw ToolError("allocation range overflow");
    return offset + length;
}

}  // namespace

void addAllocatedRange(std::vector<sources::BadRegion>& map, std::uint64_t offset, std::uint64_t length) {
    if (length == 0) return;
    // Called for its overflow check alone; it keeps the end of every stored range computable
    // later.
    checkedEnd(offset, length);
    if (!map.empty()) {
        sources::BadRegion& last = map.back();
        const std::uint64_t lastEnd = last.offset + last.length;
        // A range that lies wholly before the last one fails here too, so callers must append in
        // ascending order.
        if (offset < lastEnd) throw ToolError("overlapping allocation ranges");
        if (offset == lastEnd) {
            last.length += length;
            return;
        }
    }
    // Checked after the extension case, so a full map can still grow its last range.
    if (map.size() >= kMaxAllocatedRanges) throw ToolError("allocation map exceeds range limit");
    map.push_back({offset, length});
}

std::vector<sources::BadRegion> mergeAllocatedRanges(std::vector<sources::BadRegion> ranges) {
    std::sort(ranges.begin(), ranges.end(),
              [](const sources::BadRegion& a, const sources::BadRegion& b) { return a.offset < b.offset; });
    std::vector<sources::BadRegion> out;
    for (const sources::BadRegion& range : ranges) {
        if (range.length == 0) continue;
        const std::uint64_t end = checkedEnd(range.offset, range.length);
        if (!out.empty() && range.offset <= out.back().offset + out.back().length) {
            sources::BadRegion& last = out.back();
            // The maximum matters when a range lies inside the last one: after offset 0 length
            // 100, offset 10 length 20 ends at 30 and the length stays 100.
            last.length = std::max(last.offset + last.length, end) - last.offset;
            continue;
        }
        addAllocatedRange(out, range.offset, range.length);
    }
    return out;
}

}  // namespace ovl::image
