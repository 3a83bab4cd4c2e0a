#include "core/background_sha256.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace ovl::core {
namespace {

TEST(BackgroundSha256, HashesTheSubmittedBytesInOrder) {
    // Every buffer filled in a different amount, empty ones included, with fewer buffers than
    // submissions so the caller waits for the hashing thread.
    std::string all;
    for (std::size_t i = 0; i < 5000; ++i) all += static_cast<char>(i * 7 + i / 13);
    for (const std::size_t buffers : {2, 3}) {
        SCOPED_TRACE(buffers);
        BackgroundSha256 hash(64, buffers);
        std::size_t at = 0;
        std::size_t step = 0;
        while (at < all.size()) {
            const std::size_t length = std::min<std::size_t>({step % 65, all.size() - at, hash.bufferBytes()});
            std::memcpy(hash.buffer(), all.data() + at, length);
            hash.submit(length);
            at += length;
            ++step;
        }
        EXPECT_EQ(hash.finishHex(), sha256Hex(all.data(), all.size()));
    }
    BackgroundSha256 empty(16, 2);
    EXPECT_EQ(empty.finishHex(), sha256Hex(nullptr, 0));
}

TEST(BackgroundSha256, StopsWithoutFinishingWhenTheCallerGivesUp) {
    // An error on the caller's side leaves buffers queued; the destructor must not hang.
    BackgroundSha256 hash(1 << 20, 2);
    std::memset(hash.buffer(), 1, 1 << 20);
    hash.submit(1 << 20);
    std::memset(hash.buffer(), 2, 1 << 20);
    hash.submit(1 << 20);
}

}  // namespace
}  // namespace ovl::core
