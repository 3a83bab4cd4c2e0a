#include "capture/encode/compression_memory.h"

#include <algorithm>
#include <new>
#include <utility>

namespace ovl::capture {

void* CompressionMemory::allocate(void* opaque, std::size_t size) {
    auto& self = *static_cast<CompressionMemory*>(opaque);
    // A zero-byte request still needs an address of its own.
    const std::size_t bytes = std::max<std::size_t>(size, 1);
    // The library's contexts ask for the same sizes again and again; any kept block of exactly
    // that size serves.
    platform::PageBuffer block;
    {
        const std::lock_guard lock(self.mutex_);
        const auto kept = self.kept_.find(bytes);
        if (kept != self.kept_.end()) {
            block = std::move(kept->second);
            self.kept_.erase(kept);
            self.kept_bytes_ -= bytes;
        }
    }
    try {
        if (!block) block = platform::PageBuffer(bytes);
        void* address = block.get();
        const std::lock_guard lock(self.mutex_);
        self.lent_.emplace(address, std::move(block));
        self.lent_bytes_ += bytes;
        return address;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void CompressionMemory::release(void* opaque, void* block) {
    if (block == nullptr) return;
    auto& self = *static_cast<CompressionMemory*>(opaque);
    const std::lock_guard lock(self.mutex_);
    const auto lent = self.lent_.find(block);
    if (lent == self.lent_.end()) return;
    platform::PageBuffer buffer = std::move(lent->second);
    self.lent_.erase(lent);
    const std::size_t bytes = buffer.size();
    self.lent_bytes_ -= bytes;
    try {
        self.kept_.emplace(bytes, std::move(buffer));
        self.kept_bytes_ += bytes;
    } catch (const std::bad_alloc&) {
        // Not kept: the buffer goes back to the system as it leaves scope.
    }
}

std::size_t CompressionMemory::lentBytes() const {
    const std::lock_guard lock(mutex_);
    return lent_bytes_;
}

std::size_t CompressionMemory::keptBytes() const {
    const std::lock_guard lock(mutex_);
    return kept_bytes_;
}

}  // namespace ovl::capture
