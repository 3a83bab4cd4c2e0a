// Reading the bytes of a mapped APFS data stream (an attribute's stream, a resource fork) for
// the reader's own use, and the layout of a file whose payload cannot be used at all.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fs/file_layout.h"
#include "image/image_source.h"

namespace ovl::fs::apfs {

// `length` bytes from `offset` of the stream whose segments are `segments` (as mapStream made
// them): holes read as zeros; free blocks, unreadable bytes and a stream that ends too soon throw.
std::vector<std::uint8_t> readStreamBytes(image::ImageSource& source, const std::vector<fs::LayoutSegment>& segments,
                                          std::uint64_t offset, std::uint64_t length);

// A file of `size` bytes that is missing as a whole, with `detail` as the reason.
fs::FileLayout missingLayout(std::uint64_t size, const std::string& detail);

}  // namespace ovl::fs::apfs
