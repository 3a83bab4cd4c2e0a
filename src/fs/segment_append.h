// The shared rules for adding a placed piece to a layout: a piece that continues the last one
// both in the file and in the image (or is a hole or missing run like it) extends it.
#pragma once

#include <cstdint>

#include "fs/file_layout.h"

namespace ovl::fs {

// Extends the last segment when the new one continues it in the file, has the same sparse and
// missing flags, and either carries one of those flags or also continues it in the image;
// otherwise appends it (a zero-length one too). Decoders are not compared: readers that use
// this make no decoder segments.
void appendSegment(std::vector<LayoutSegment>& segments, const LayoutSegment& segment);

// A hole of the file: `length` bytes from `fileOffset` that read as zeros.
LayoutSegment holeSegment(std::uint64_t fileOffset, std::uint64_t length);

// The same, after dropping a zero-length segment.
void appendNonEmptySegment(std::vector<LayoutSegment>& segments, const LayoutSegment& segment);

}  // namespace ovl::fs
