/*
 * Finds where a zstd frame ends without decoding it, either by asking libzstd over growing windows
 * or by stepping from one block header to the next. Both ways fetch bytes through a callback whose
 * pointer lasts only until the next call, so each header is used up before another read. An empty
 * result means that no whole frame could be sized within the limit, which counts bytes from the
 * given offset.
 */
#include "archive/frame_sizing.h"

#include <zstd.h>

#include <algorithm>

namespace ovl::archive {
namespace {

constexpr std::uint32_t kZstdMagic = 0xFD2FB528;
// The largest window log libzstd accepts in a frame header on a 64-bit build.
constexpr unsigned kMaxWindowLog = 31;
constexpr std::size_t kMaxFrameHeader = 18;

// Needs four readable bytes at p; building the value byte by byte works for any alignment and host
// byte order.
std::uint32_t readLE32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Frames of zstd v0.1 to v0.7, which libzstd may size when built with legacy support.
bool isLegacyFrameMagic(std::uint32_t magic) {
    return magic == 0xFD2FB51E || (magic >= 0xFD2FB522 && magic <= 0xFD2FB527);
}

}  // namespace

bool isSkippableFrameMagic(std::uint32_t magic) { return (magic & 0xFFFFFFF0u) == 0x184D2A50u; }

std::optional<SizedFrame> sizeFrameByWindows(const ChunkByteSource& read, std::uint64_t offset, std::uint64_t limit) {
    std::uint64_t window = std::min(limit, kFrameScanFirstWindow);
    for (;;) {
        const std::uint8_t* bytes = read(offset, static_cast<std::size_t>(window));
        const std::size_t size = ZSTD_findFrameCompressedSize(bytes, static_cast<std::size_t>(window));
        if (!ZSTD_isError(size)) {
            return SizedFrame{size, window >= 4 && isSkippableFrameMagic(readLE32(bytes))};
        }
        // An error may only mean that the window cut the frame short, so it is final only once the
        // window covers the limit. A limit of 6 MiB is tried as 1, 4 and then 6 MiB.
        if (window >= limit) return std::nullopt;
        window = std::min(limit, window * 4);
    }
}

std::optional<SizedFrame> sizeFrameByHeaders(const ChunkByteSource& read, std::uint64_t offset, std::uint64_t limit,
                                             bool guideRules) {
    if (limit < 4) return std::nullopt;
    const std::size_t headLength = static_cast<std::size_t>(std::min<std::uint64_t>(limit, kMaxFrameHeader));
    const std::uint8_t* head = read(offset, headLength);
    const std::uint32_t magic = readLE32(head);

    if (isSkippableFrameMagic(magic)) {
        if (limit < 8) return std::nullopt;
        // Added in 64 bits: a length field of 0xFFFFFFFF would wrap to 7 in 32 bits and pass as a
        // tiny frame.
        const std::uint64_t size = std::uint64_t{8} + readLE32(head + 4);
        if (size > 0xFFFFFFFFu || size > limit) return std::nullopt;
        return SizedFrame{size, true};
    }
    if (magic != kZstdMagic) {
        if (isLegacyFrameMagic(magic) && !guideRules) return sizeFrameByWindows(read, offset, limit);
        return std::nullopt;  // libzstd knows no such frame
    }

    if (limit < 5) return std::nullopt;
    const std::uint8_t descriptor = head[4];
    const unsigned dictIdCode = descriptor & 3u;
    const bool checksum = ((descriptor >> 2) & 1u) != 0;
    const bool singleSegment = ((descriptor >> 5) & 1u) != 0;
    const unsigned contentSizeCode = descriptor >> 6;
    static constexpr std::uint64_t kDictIdBytes[] = {0, 1, 2, 4};
    static constexpr std::uint64_t kContentSizeBytes[] = {0, 2, 4, 8};
    // A single-segment frame has no window byte, but with size code 0 it still stores one
    // content-size byte. Descriptor 0xA4 gives 5 + 0 + 0 + 4 + 0 = 9 bytes.
    const std::uint64_t headerSize = 5 + (singleSegment ? 0 : 1) + kDictIdBytes[dictIdCode] +
                                     kContentSizeBytes[contentSizeCode] +
                                     (singleSegment && contentSizeCode == 0 ? 1 : 0);
    if (limit < headerSize) return std::nullopt;
    if ((descriptor & 0x08) != 0) return std::nullopt;  // reserved bit
    if (!guideRules && !singleSegment && (head[5] >> 3) + 10u > kMaxWindowLog) return std::nullopt;

    std::uint64_t pos = headerSize;
    for (;;) {
        // pos never passes limit, because each step is checked first, so this subtraction cannot
        // wrap.
        if (limit - pos < 3) return std::nullopt;
        const std::uint8_t* b = read(offset + pos, 3);
        const std::uint32_t blockHeader =
            b[0] | static_cast<std::uint32_t>(b[1]) << 8 | static_cast<std::uint32_t>(b[2]) << 16;
        const unsigned type = (blockHeader >> 1) & 3u;
        if (type == 3) return std::nullopt;  // reserved block type
        if (guideRules && (blockHeader >> 3) > kZstdMaxBlockSize) return std::nullopt;
        // An RLE header's size field is the decoded length, not the stored one: a claim of 100
        // moves pos by 4, where any other block of 100 moves it by 103.
        const std::uint64_t content = type == 1 ? 1 : blockHeader >> 3;  // an RLE block stores one byte
        if (3 + content > limit - pos) return std::nullopt;
        pos += 3 + content;
        if ((blockHeader & 1u) != 0) break;
    }
    if (checksum) {
        if (limit - pos < 4) return std::nullopt;
        pos += 4;
    }
    return SizedFrame{pos, false};
}

}  // namespace ovl::archive
