// SHA-256 of a byte stream on a thread of its own: the caller fills buffers handed out here
// and submits them in order while the thread hashes those submitted before, so producing the
// bytes (decoding an image, say) and hashing them overlap.
#pragma once

#include <cstddef>
#include <string>

#include "core/block_pipeline.h"
#include "core/digest.h"

namespace ovl::core {

class BackgroundSha256 {
public:
    // `buffers` buffers of `bufferBytes` each (at least two).
    BackgroundSha256(std::size_t bufferBytes, std::size_t buffers);
    BackgroundSha256(const BackgroundSha256&) = delete;
    BackgroundSha256& operator=(const BackgroundSha256&) = delete;

    std::size_t bufferBytes() const { return blocks_.bufferBytes(); }
    // The buffer to fill next; waits while every buffer is still queued for hashing.
    unsigned char* buffer() { return blocks_.buffer(); }
    // Hands the first `length` bytes of the buffer from buffer() over for hashing.
    void submit(std::size_t length) { blocks_.submit(length); }
    // Waits for every submitted byte and returns the digest as lower-case hex. A failure of the
    // hash is thrown here (or by the next buffer()).
    std::string finishHex();

private:
    Sha256 hash_;
    // Last, so that its thread stops (after the buffer it is hashing) before the hash goes.
    BlockPipeline blocks_;
};

}  // namespace ovl::core
