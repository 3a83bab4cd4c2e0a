// A decoder of one compressed or otherwise encoded piece of a file, shared between a layout
// segment and the reader that made it.
#pragma once

#include <cstdint>
#include <vector>

namespace ovl::fs {

class ExtentDecoder {
public:
    virtual ~ExtentDecoder() = default;
    // Exactly `length` bytes of the piece from `offset`, counted from the piece's first logical
    // byte (the segment's fileOffset). Throws ToolError.
    virtual std::vector<std::uint8_t> decode(std::uint64_t offset, std::uint64_t length) = 0;
};

}  // namespace ovl::fs
