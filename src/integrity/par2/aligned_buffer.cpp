/*
 * Owns a zeroed, aligned block that comes from one of two sources: mapped pages from 4 MiB up,
 * calloc below that. Which one it was is not stored separately: a null allocation_ beside a
 * non-null data_ means mapped pages, and release relies on this to pick the matching way to free.
 * Moves therefore carry all three fields and reset the source.
 */
#include "integrity/par2/aligned_buffer.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/page_memory.h"

namespace ovl::integrity::par2 {

namespace {

// From this size on, buffers come from the system's pages directly (huge pages where possible).
constexpr std::uint64_t kPageMemoryThreshold = 4u << 20;

}  // namespace

AlignedBuffer::AlignedBuffer(std::uint64_t size) {
    if (size == 0) return;
    // Keeps size + 64 below from wrapping round to a tiny allocation.
    if (size > SIZE_MAX - 64) throw std::bad_alloc();
    if (size >= kPageMemoryThreshold) {
        data_ = static_cast<std::uint8_t*>(platform::mapZeroedMemory(static_cast<std::size_t>(size)));
        size_ = size;
        return;
    }
    allocation_ = std::calloc(static_cast<std::size_t>(size) + 64, 1);
    if (allocation_ == nullptr) throw std::bad_alloc();
    const auto address = reinterpret_cast<std::uintptr_t>(allocation_);
    // Rounds up to the next multiple of 64: 0x1010 becomes 0x1040. The shift is at most 63 bytes,
    // which the 64 extra bytes cover.
    data_ = reinterpret_cast<std::uint8_t*>((address + 63) & ~static_cast<std::uintptr_t>(63));
    size_ = size;
}

AlignedBuffer::~AlignedBuffer() { release(); }

AlignedBuffer::AlignedBuffer(AlignedBuffer&& other) noexcept
    : allocation_(other.allocation_), data_(other.data_), size_(other.size_) {
    other.allocation_ = nullptr;
    other.data_ = nullptr;
    other.size_ = 0;
}

AlignedBuffer& AlignedBuffer::operator=(AlignedBuffer&& other) noexcept {
    if (this != &other) {
        release();
        allocation_ = other.allocation_;
        data_ = other.data_;
        size_ = other.size_;
        other.allocation_ = nullptr;
        other.data_ = nullptr;
        other.size_ = 0;
    }
    return *this;
}

void AlignedBuffer::clear() {
    if (size_ > 0) std::memset(data_, 0, static_cast<std::size_t>(size_));
}

void AlignedBuffer::release() {
    if (allocation_ == nullptr && data_ != nullptr) {
        platform::unmapMemory(data_, static_cast<std::size_t>(size_));
    } else {
        // Frees the pointer calloc returned, not the shifted data_; for an empty buffer it is null
        // and free does nothing.
        std::free(allocation_);
    }
    allocation_ = nullptr;
    data_ = nullptr;
    size_ = 0;
}

}  // namespace ovl::integrity::par2
