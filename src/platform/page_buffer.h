// A move-only byte buffer for large working memory that a process fills once and reuses. The
// first touch of fresh memory costs a page fault per page, and on some virtual machines far
// more than the copy itself; large buffers therefore come straight from the system, aligned to
// 2 MiB and marked for transparent huge pages. Small ones come from the heap.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ovl::platform {

class PageBuffer {
public:
    PageBuffer() = default;
    // `size` bytes, contents unspecified; failure raises std::bad_alloc.
    explicit PageBuffer(std::size_t size);
    ~PageBuffer();
    PageBuffer(PageBuffer&& other) noexcept;
    PageBuffer& operator=(PageBuffer&& other) noexcept;
    PageBuffer(const PageBuffer&) = delete;
    PageBuffer& operator=(const PageBuffer&) = delete;

    std::uint8_t* get() const { return data_; }
    std::size_t size() const { return size_; }
    explicit operator bool() const { return data_ != nullptr; }

private:
    void release();

    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    bool mapped_ = false;
};

// At and above this size a PageBuffer is mapped from the system.
inline constexpr std::size_t kMappedBufferBytes = std::size_t{1} << 20;

}  // namespace ovl::platform
