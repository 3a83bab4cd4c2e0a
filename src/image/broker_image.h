// The allocation worker's view of the source: an image whose bytes it never reads itself but
// asks the capture for, 64 KiB at a time, with a request line on standard output, then waits
// for the capture's response file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string_view>
#include <vector>

#include "image/image_source.h"

namespace ovl::image {

// Blocks kept; when full, the block with the lowest start is dropped.
inline constexpr std::size_t kBrokerImageCacheBlocks = 1024;

class BrokerImage : public ImageSource {
public:
    // Sends each request line (with its "\n") and flushes it.
    using RequestWriter = std::function<void(std::string_view line)>;

    // `responseBase` is the broker folder joined with "allocation-response.bin". Requests go
    // to standard output unless `writer` is given.
    BrokerImage(std::uint64_t size, std::filesystem::path responseBase, RequestWriter writer = {});

    void read(std::uint64_t offset, std::uint8_t* destination, std::uint64_t length) override;

    // The bytes of the block starting at `start` (a multiple of 64 KiB inside the image): from
    // the cache, or requested and awaited. Throws "allocation broker did not respond" after 90
    // seconds without a valid answer, "allocation metadata could not be read" for an error
    // answer, "invalid allocation broker response" for a wrong length field and "invalid
    // allocation response length" for a body of the wrong size; CancelledError on a cancel.
    const std::vector<std::uint8_t>& fetchBlock(std::uint64_t start);

    std::uint64_t requestCount() const { return requests_; }

private:
    std::filesystem::path responseBase_;
    RequestWriter writer_;
    std::uint64_t requests_ = 0;
    std::map<std::uint64_t, std::vector<std::uint8_t>> cache_;
};

}  // namespace ovl::image
