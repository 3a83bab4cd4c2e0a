// SHA-256 of a byte stream on a thread of its own: the caller fills buffers handed out here
// and submits them in order while the thread hashes those submitted before, so producing the
// bytes (decoding an image, say) and hashing them overlap.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/digest.h"

namespace ovl {

class BackgroundSha256 {
public:
    // `buffers` buffers of `bufferBytes` each (at least two).
    BackgroundSha256(std::size_t bufferBytes, std::size_t buffers);
    // Stops the thread after the buffer it is hashing.
    ~BackgroundSha256();
    BackgroundSha256(const BackgroundSha256&) = delete;
    BackgroundSha256& operator=(const BackgroundSha256&) = delete;

    std::size_t bufferBytes() const { return buffer_bytes_; }
    // The buffer to fill next; waits while every buffer is still queued for hashing.
    unsigned char* buffer();
    // Hands the first `length` bytes of the buffer from buffer() over for hashing.
    void submit(std::size_t length);
    // Waits for every submitted byte and returns the digest as lower-case hex. A failure of the
    // hash is thrown here (or by the next buffer()).
    std::string finishHex();

private:
    void hashAll();
    void throwFailure();

    std::size_t buffer_bytes_;
    std::vector<std::unique_ptr<unsigned char[]>> buffers_;
    std::vector<std::size_t> lengths_;
    Sha256 hash_;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t submitted_ = 0;
    std::uint64_t hashed_ = 0;
    bool closing_ = false;
    std::exception_ptr failure_;
    std::thread worker_;
};

}  // namespace ovl
