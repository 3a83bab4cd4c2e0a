/*
 * Builds a file's segment list in file order, merging each new piece into the last one where
 * possible so that block-by-block callers still get long runs.
 */
#include "fs/segment_append.h"

namespace ovl::fs {

void appendSegment(std::vector<LayoutSegment>& segments, const LayoutSegment& segment) {
    if (!segments.empty()) {
        LayoutSegment& last = segments.back();
        const bool continuesFile = last.fileOffset + last.length == segment.fileOffset;
        const bool sameKind = last.sparse == segment.sparse && last.missing == segment.missing;
        const bool placeless = segment.sparse || segment.missing;
        // Placed pieces must touch in the image too: 2048 bytes at image offset 8192 are extended
        // by a piece at 10240, while one at 12288 starts a new segment.
        if (continuesFile && sameKind && (placeless || last.imageOffset + last.length == segment.imageOffset)) {
            last.length += segment.length;
            return;
        }
    }
    segments.push_back(segment);
}

LayoutSegment holeSegment(std::uint64_t fileOffset, std::uint64_t length) {
    LayoutSegment segment;
    segment.fileOffset = fileOffset;
    segment.length = length;
    segment.sparse = true;
    return segment;
}

void appendNonEmptySegment(std::vector<LayoutSegment>& segments, const LayoutSegment& segment) {
    if (segment.length == 0) return;
    appendSegment(segments, segment);
}

}  // namespace ovl::fs
