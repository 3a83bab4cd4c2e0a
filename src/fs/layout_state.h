// How a mapped layout records unreadable image bytes and decides its state.
#pragma once

#include <cstdint>

#include "fs/file_layout.h"
#include "image/image_source.h"

namespace ovl::fs {

// Adds a file-relative gap, extending the last one when it ends where the new one begins.
void appendGap(FileLayout& layout, const sources::BadRegion& gap);

// Adds, as file-relative gaps, the unreadable parts of a plain segment's image range.
void addSegmentGaps(const image::ImageSource& image, const LayoutSegment& segment, FileLayout& layout);

// Once a reader has placed every segment: each missing segment's file range becomes a gap (one
// that starts where the last gap ends extends it) and sets the detail to `missingDetail`; each
// plain segment adds its unreadable parts (addSegmentGaps).
void addMissingAndUnreadableGaps(const image::ImageSource& image, FileLayout& layout, const char* missingDetail);
// Once mapping ends: with gaps totalling the file's size the layout is "missing", with a
// smaller non-zero total "partial"; without gaps the state stays as it is. A reader that
// decides "metadata-only" does so instead of calling this.
void settleLayoutState(FileLayout& layout, std::uint64_t fileSize);

}  // namespace ovl::fs
