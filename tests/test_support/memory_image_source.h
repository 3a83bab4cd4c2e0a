// The in-memory image source with a count of the calls of read, for tests that check how often a
// reader goes to the image.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "image/memory_image_source.h"

namespace ovl::test {

class MemoryImageSource final : public image::MemoryImageSource {
public:
    explicit MemoryImageSource(std::vector<std::uint8_t> bytes, std::vector<sources::BadRegion> unreadable = {})
        : image::MemoryImageSource(std::move(bytes), std::move(unreadable)) {}
    explicit MemoryImageSource(const std::string& bytes, std::vector<sources::BadRegion> unreadable = {})
        : MemoryImageSource(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), std::move(unreadable)) {}

    void read(std::uint64_t offset, std::uint8_t* destination, std::uint64_t length) override {
        ++readCalls;
        image::MemoryImageSource::read(offset, destination, length);
    }

    std::uint64_t readCalls = 0;
};

}  // namespace ovl::test
