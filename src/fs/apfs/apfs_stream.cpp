#include "fs/apfs/apfs_stream.h"

#include <algorithm>

#include "base/tool_error.h"

namespace ovl::fs::apfs {

std::vector<std::uint8_t> readStreamBytes(image::ImageSource& source, const std::vector<fs::LayoutSegment>& segments,
                                          std::uint64_t offset, std::uint64_t length) {
    // Sparse segments only advance the count below, so their zeros come from this fill.
    std::vector<std::uint8_t> bytes(length, 0);
    std::uint64_t done = 0;
    // The first segment that ends after the position: segments are ascending and without holes,
    // so a search finds it where a walk from the front would cost a pass per read.
    auto segment =
        std::upper_bound(segments.begin(), segments.end(), offset,
                         [](std::uint64_t at, const fs::LayoutSegment& s) { return at < s.fileOffset + s.length; });
    for (; done < length && segment != segments.end(); ++segment) {
        const std::uint64_t position = offset + done;
        // Skips empty segments and those that do not cover the position. After a gap nothing
        // covers it any more, so the read ends in the length error below.
        if (segment->fileOffset + segment->length <= position || segment->fileOffset > position) continue;
        if (segment->missing) throw ToolError("APFS stream references unallocated blocks");
        const std::uint64_t take = std::min(segment->fileOffset + segment->length - position, length - done);
        if (!segment->sparse) {
            source.readInto(segment->imageOffset + (position - segment->fileOffset), bytes.data() + done, take, false);
        }
        done += take;
    }
    if (done < length) throw ToolError("APFS stream is shorter than its extents claim");
    return bytes;
}

fs::FileLayout missingLayout(std::uint64_t size, const std::string& detail) {
    fs::FileLayout layout;
    layout.detail = detail;
    // An empty file has no bytes to lose: it gets the detail but no segment, gap or missing state.
    if (size == 0) return layout;
    fs::LayoutSegment segment;
    segment.length = size;
    segment.missing = true;
    layout.segments.push_back(segment);
    layout.gaps.push_back({0, size});
    layout.state = fs::kLayoutMissing;
    return layout;
}

}  // namespace ovl::fs::apfs
