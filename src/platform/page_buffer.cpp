/*
 * Owns a block of bytes that comes from the heap or, from 1 MiB upwards, from a system mapping,
 * and remembers which so that it is given back the same way. Size zero allocates nothing and
 * leaves the buffer false.
 */
#include "platform/page_buffer.h"

#include <utility>

#include "platform/page_memory.h"

namespace ovl::platform {

PageBuffer::PageBuffer(std::size_t size) : size_(size) {
    if (size >= kMappedBufferBytes) {
        data_ = static_cast<std::uint8_t*>(mapZeroedMemory(size));
        mapped_ = true;
    } else if (size != 0) {
        data_ = new std::uint8_t[size];
    }
}

PageBuffer::~PageBuffer() { release(); }

PageBuffer::PageBuffer(PageBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      mapped_(std::exchange(other.mapped_, false)) {}

PageBuffer& PageBuffer::operator=(PageBuffer&& other) noexcept {
    if (this != &other) {
        release();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        mapped_ = std::exchange(other.mapped_, false);
    }
    return *this;
}

void PageBuffer::release() {
    if (data_ == nullptr) return;
    if (mapped_) {
        // The size must be the one first asked for, because unmapMemory derives the mapped length
        // from it.
        unmapMemory(data_, size_);
    } else {
        delete[] data_;
    }
    data_ = nullptr;
    size_ = 0;
    mapped_ = false;
}

}  // namespace ovl::platform
