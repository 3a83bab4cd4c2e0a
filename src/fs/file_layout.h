// Where a file's (or a named stream's) bytes lie in the image: resident leading bytes, then
// placed segments without holes between them, the file-relative ranges that could not be read,
// and the verdict on the whole.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fs/extent_decoder.h"
#include "sources/bad_region.h"

namespace ovl::fs {

inline constexpr const char* kLayoutIntact = "intact";
inline constexpr const char* kLayoutPartial = "partial";
inline constexpr const char* kLayoutMissing = "missing";
inline constexpr const char* kLayoutMetadataOnly = "metadata-only";

// One placed piece of a file's bytes.
struct LayoutSegment {
    std::uint64_t imageOffset = 0;  // absolute in the image; unused for a sparse or missing piece
    std::uint64_t fileOffset = 0;
    std::uint64_t length = 0;
    bool sparse = false;   // a hole of the file: reads as zeros
    bool missing = false;  // data not available: written as zeros
    // When set, the piece's bytes come from the decoder instead of from imageOffset.
    std::shared_ptr<ExtentDecoder> decoder;
};

struct FileLayout {
    // Ascending file order; the first starts at inlineBytes.size(), each next one where the
    // previous one ends.
    std::vector<LayoutSegment> segments;
    std::vector<std::uint8_t> inlineBytes;  // resident data, written before the segments
    std::vector<sources::BadRegion> gaps;   // file-relative unreadable ranges inside [0, size)
    std::string state = kLayoutIntact;      // intact, partial, missing or metadata-only
    std::string detail;                     // why a layout is not intact, or empty
};

}  // namespace ovl::fs
