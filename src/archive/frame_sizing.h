// Sizing the zstd frame that starts at an offset of a chunk file without decoding it.
// Two ways give the same answer: libzstd's frame-size query over windows that grow fourfold
// from 1 MiB, and a walk over the frame and block headers that reads a few bytes per block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

namespace ovl::archive {

inline constexpr std::uint64_t kFrameScanLimit = std::uint64_t{1} << 30;
inline constexpr std::uint64_t kFrameScanFirstWindow = std::uint64_t{1} << 20;

// Returns a pointer to `length` bytes at `offset`, valid until the next call; throws on a
// failed read. Callers never ask beyond the limit they were given.
using ChunkByteSource = std::function<const std::uint8_t*(std::uint64_t offset, std::size_t length)>;

struct SizedFrame {
    std::uint64_t size = 0;  // the whole frame: header, blocks and checksum
    bool skippable = false;  // magic 0x184D2A50 to 0x184D2A5F
};

// True for the magic numbers of zstd's skippable frames.
bool isSkippableFrameMagic(std::uint32_t magic);

// The frame at `offset` when libzstd can size it within the first `limit` bytes, asked with
// windows of 1 MiB, 4 MiB, ... up to `limit`; none otherwise.
std::optional<SizedFrame> sizeFrameByWindows(const ChunkByteSource& read, std::uint64_t offset, std::uint64_t limit);

// zstd's largest block: a header that claims more describes no block a decoder accepts.
inline constexpr std::uint64_t kZstdMaxBlockSize = std::uint64_t{128} << 10;

// zstd's smallest frame: the magic number, the frame header's descriptor and one more header
// byte, and one empty block's 3-byte header. A chunk file holds no more frames than its size
// over this.
inline constexpr std::uint64_t kSmallestZstdFrameBytes = 9;

// The most raw bytes `compressed` bytes of zstd frames can decode to: a block that decodes to
// anything holds a byte besides its 3-byte header, and decodes to no more than kZstdMaxBlockSize.
constexpr std::uint64_t largestDecodedBytes(std::uint64_t compressed) {
    constexpr std::uint64_t kPerByte = kZstdMaxBlockSize / 4;
    return compressed > UINT64_MAX / kPerByte ? UINT64_MAX : compressed * kPerByte;
}

// The same answer from the frame and block headers alone. Frames of the old zstd formats are
// handed to sizeFrameByWindows. With `guideRules`, the walk of the recovery guide's salvage
// script, which salvage follows so that both place the frames of a damaged chunk alike: a block
// header that claims more than kZstdMaxBlockSize or a frame of an old zstd format ends the walk as a
// broken one, and the frame's window size is not judged (only decoding it tells whether it can be
// had).
std::optional<SizedFrame> sizeFrameByHeaders(const ChunkByteSource& read, std::uint64_t offset, std::uint64_t limit,
                                             bool guideRules = false);

}  // namespace ovl::archive
