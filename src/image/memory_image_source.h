// An image source over bytes held in memory, with a list of unreadable ranges: a resource fork
// embedded in its attribute is read through the same chunk reader as one in the image, and reader
// and volume tests need no archive.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "image/image_source.h"

namespace ovl::image {

class MemoryImageSource : public ImageSource {
public:
    explicit MemoryImageSource(std::vector<std::uint8_t> bytes, std::vector<sources::BadRegion> unreadable = {})
        : ImageSource(bytes.size(), std::move(unreadable)), bytes_(std::move(bytes)) {}

    // The base class has checked the range against the size.
    void read(std::uint64_t offset, std::uint8_t* destination, std::uint64_t length) override {
        std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset), length, destination);
    }

    std::vector<std::uint8_t>& bytes() { return bytes_; }

private:
    std::vector<std::uint8_t> bytes_;
};

}  // namespace ovl::image
