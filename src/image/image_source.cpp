#include "image/image_source.h"

#include <algorithm>

#include "base/tool_error.h"
#include "core/control.h"

namespace ovl::image {

ImageSource::ImageSource(std::uint64_t size, std::vector<sources::BadRegion> gaps) : size_(size) {
    std::sort(gaps.begin(), gaps.end(),
              [](const sources::BadRegion& a, const sources::BadRegion& b) { return a.offset < b.offset; });
    for (const sources::BadRegion& gap : gaps) {
        if (!inside(gap.offset, gap.length)) throw ToolError("capture gap outside the image");
        if (gap.length == 0) continue;
        const std::uint64_t end = gap.offset + gap.length;
        if (!unreadable_.empty()) {
            sources::BadRegion& last = unreadable_.back();
            const std::uint64_t lastEnd = last.offset + last.length;
            if (gap.offset <= lastEnd) {
                last.length = std::max(lastEnd, end) - last.offset;
                continue;
            }
        }
        unreadable_.push_back(gap);
    }
}

std::size_t ImageSource::firstUnreadableEndingAfter(std::uint64_t offset) const {
    const auto it =
        std::upper_bound(unreadable_.begin(), unreadable_.end(), offset,
                         [](std::uint64_t value, const sources::BadRegion& r) { return value < r.offset + r.length; });
    return static_cast<std::size_t>(it - unreadable_.begin());
}

std::vector<sources::BadRegion> ImageSource::unreadableRanges(std::uint64_t offset, std::uint64_t length) const {
    if (!inside(offset, length)) throw ToolError("image read outside its bounds");
    std::vector<sources::BadRegion> out;
    if (length == 0) return out;
    const std::uint64_t end = offset + length;
    for (std::size_t i = firstUnreadableEndingAfter(offset); i < unreadable_.size() && unreadable_[i].offset < end;
         ++i) {
        const std::uint64_t from = std::max(offset, unreadable_[i].offset);
        const std::uint64_t to = std::min(end, unreadable_[i].offset + unreadable_[i].length);
        out.push_back({from, to - from});
    }
    return out;
}

std::vector<std::uint8_t> ImageSource::readBytes(std::uint64_t offset, std::uint64_t length, bool allowUnreadable) {
    if (length > kMaxImageRead) throw ToolError("invalid or oversized image read");
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(length), 0);
    readInto(offset, bytes.data(), length, allowUnreadable);
    return bytes;
}

void ImageSource::readInto(std::uint64_t offset, std::uint8_t* destination, std::uint64_t length,
                           bool allowUnreadable) {
    if (length > kMaxImageRead || !inside(offset, length)) throw ToolError("invalid or oversized image read");
    if (!allowUnreadable && length != 0) {
        const std::size_t i = firstUnreadableEndingAfter(offset);
        if (i < unreadable_.size() && unreadable_[i].offset < offset + length) {
            throw ToolError("filesystem metadata overlaps unreadable source bytes");
        }
    }
    core::throwIfCancelledAtInterval("reading archive filesystem");
    if (length != 0) read(offset, destination, length);
}

}  // namespace ovl::image
