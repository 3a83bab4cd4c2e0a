// An image source over bytes in memory with a list of unreadable ranges, so reader and volume
// tests need no archive. It counts the calls of read.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "image/image_source.h"

namespace ovl::test {

class MemoryImageSource final : public image::ImageSource {
public:
    explicit MemoryImageSource(std::vector<std::uint8_t> bytes, std::vector<BadRegion> unreadable = {})
        : ImageSource(bytes.size(), std::move(unreadable)), bytes_(std::move(bytes)) {}
    explicit MemoryImageSource(const std::string& bytes, std::vector<BadRegion> unreadable = {})
        : MemoryImageSource(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), std::move(unreadable)) {}

    void read(std::uint64_t offset, std::uint8_t* destination, std::uint64_t length) override {
        ++readCalls;
        std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset), length, destination);
    }

    std::vector<std::uint8_t>& bytes() { return bytes_; }

    std::uint64_t readCalls = 0;

private:
    std::vector<std::uint8_t> bytes_;
};

}  // namespace ovl::test
