// Buffers at addresses that unbuffered device reads accept: aligned to at least the sector size
// (the capture and the composite source use max(4096, sector size)).
#pragma once

#include <cstdint>

namespace ovl::sources {

// `size` bytes at a multiple of `alignment` (a non-zero power of two). Throws ToolError
// "aligned allocation failed" when the heap cannot supply them.
void* alignedAllocate(std::uint64_t size, std::uint64_t alignment);
// Releases a buffer from alignedAllocate; null does nothing.
void alignedFree(void* pointer);

// Owns one aligned buffer.
class AlignedBuffer {
public:
    AlignedBuffer(std::uint64_t size, std::uint64_t alignment)
        : data_(static_cast<unsigned char*>(alignedAllocate(size, alignment))), size_(size) {}
    ~AlignedBuffer() { alignedFree(data_); }
    AlignedBuffer(const AlignedBuffer&) = delete;
    AlignedBuffer& operator=(const AlignedBuffer&) = delete;

    unsigned char* data() { return data_; }
    const unsigned char* data() const { return data_; }
    std::uint64_t size() const { return size_; }

private:
    unsigned char* data_;
    std::uint64_t size_;
};

}  // namespace ovl::sources
