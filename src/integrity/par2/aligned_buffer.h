// A move-only working region for the field kernels: 64-byte aligned and zero-filled.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ovl::integrity::par2 {

class AlignedBuffer {
public:
    AlignedBuffer() = default;
    // Allocates `size` zero bytes aligned to 64; failure raises std::bad_alloc. Large regions
    // come straight from the system's zero pages (huge pages where the system allows), so they
    // cost nothing until first touched.
    explicit AlignedBuffer(std::uint64_t size);
    ~AlignedBuffer();
    AlignedBuffer(AlignedBuffer&& other) noexcept;
    AlignedBuffer& operator=(AlignedBuffer&& other) noexcept;
    AlignedBuffer(const AlignedBuffer&) = delete;
    AlignedBuffer& operator=(const AlignedBuffer&) = delete;

    std::uint8_t* data() { return data_; }
    const std::uint8_t* data() const { return data_; }
    std::uint64_t size() const { return size_; }
    void clear();

private:
    void release();

    void* allocation_ = nullptr;
    std::uint8_t* data_ = nullptr;
    std::uint64_t size_ = 0;
};

}  // namespace ovl::integrity::par2
