#include "fs/layout_state.h"

#include <limits>

namespace ovl::fs {

void appendGap(FileLayout& layout, const sources::BadRegion& gap) {
    if (!layout.gaps.empty() && layout.gaps.back().offset + layout.gaps.back().length == gap.offset) {
        layout.gaps.back().length += gap.length;
    } else {
        layout.gaps.push_back(gap);
    }
}

void addSegmentGaps(const image::ImageSource& image, const LayoutSegment& segment, FileLayout& layout) {
    for (const sources::BadRegion& bad : image.unreadableRanges(segment.imageOffset, segment.length)) {
        layout.gaps.push_back({segment.fileOffset + (bad.offset - segment.imageOffset), bad.length});
    }
}

void addMissingAndUnreadableGaps(const image::ImageSource& image, FileLayout& layout, const char* missingDetail) {
    for (const LayoutSegment& segment : layout.segments) {
        if (segment.missing) {
            layout.detail = missingDetail;
            appendGap(layout, {segment.fileOffset, segment.length});
        } else if (!segment.sparse) {
            addSegmentGaps(image, segment, layout);
        }
    }
}

void settleLayoutState(FileLayout& layout, std::uint64_t fileSize) {
    std::uint64_t total = 0;
    for (const sources::BadRegion& gap : layout.gaps) {
        // Gaps lie inside the file, so a total past 2^64 cannot be a real one; saturate.
        total = gap.length > std::numeric_limits<std::uint64_t>::max() - total
                    ? std::numeric_limits<std::uint64_t>::max()
                    : total + gap.length;
    }
    if (total == 0) return;
    layout.state = total == fileSize ? kLayoutMissing : kLayoutPartial;
}

}  // namespace ovl::fs
