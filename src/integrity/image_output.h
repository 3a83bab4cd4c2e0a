// Where a rebuilt raw image goes: an open file, written in large blocks, and its SHA-256,
// computed on a second thread over the same blocks while the next ones are decoded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/background_sha256.h"

namespace ovl {

class ImageOutput {
public:
    // `descriptor` is written from its current position on. `writeFailure` is the message of a
    // failed write, followed by the system's error.
    ImageOutput(int descriptor, std::string writeFailure);
    ImageOutput(const ImageOutput&) = delete;
    ImageOutput& operator=(const ImageOutput&) = delete;

    // The message of write failures from now on.
    void setWriteFailure(std::string text) { writeFailure_ = std::move(text); }

    // Room to decode into directly, and the hand-over of the first `length` bytes written there.
    std::uint8_t* space() { return block_ + used_; }
    std::size_t room() const { return hash_.bufferBytes() - used_; }
    void commit(std::size_t length);

    void append(const std::uint8_t* data, std::size_t length);
    void appendZeros(std::uint64_t count);

    // Bytes accepted so far.
    std::uint64_t written() const { return written_; }

    // Writes what is left and returns the SHA-256 of every byte as lower-case hex.
    std::string finishHex();

private:
    void flush();

    int descriptor_;
    std::string writeFailure_;
    BackgroundSha256 hash_;
    std::uint8_t* block_;
    std::size_t used_ = 0;
    std::uint64_t written_ = 0;
};

}  // namespace ovl
