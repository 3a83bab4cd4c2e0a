// The memory of the capture's compression contexts, handed to libzstd as its allocator. Large
// blocks (match tables, job buffers, the input ring) come as huge pages, which spares the match
// finder most of its address-translation misses and the system a page fault per 4 KiB. A block
// that a context gives back is kept for the next context of the same settings: the encoder
// starts a context for every other frame, and that context reuses the memory of the one before
// instead of touching fresh pages.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <unordered_map>

#include "platform/page_buffer.h"

namespace ovl::capture {

class CompressionMemory {
public:
    CompressionMemory() = default;
    CompressionMemory(const CompressionMemory&) = delete;
    CompressionMemory& operator=(const CompressionMemory&) = delete;

    // The library's allocator pair, with `opaque` pointing at a CompressionMemory. Called from
    // the library's worker threads too. A failed allocation returns null, which the library
    // reports as its own allocation error.
    static void* allocate(void* opaque, std::size_t size);
    static void release(void* opaque, void* block);

    // Bytes lent out, and bytes given back and kept for reuse.
    std::size_t lentBytes() const;
    std::size_t keptBytes() const;

private:
    mutable std::mutex mutex_;
    std::unordered_map<void*, platform::PageBuffer> lent_;
    std::multimap<std::size_t, platform::PageBuffer> kept_;
    std::size_t lent_bytes_ = 0;
    std::size_t kept_bytes_ = 0;
};

}  // namespace ovl::capture
