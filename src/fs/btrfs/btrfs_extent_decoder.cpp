/*
 * Decompresses Btrfs extents and cuts out the part a file uses. A decoder object checks the
 * request against its share of the extent, reads the compressed bytes from the image, and has them
 * decoded by type. The zlib and zstd paths both return exactly the recorded decoded size, which is
 * what makes the final cut by offset valid.
 */
#include "fs/btrfs/btrfs_extent_decoder.h"

#include <zstd.h>

#include <memory>

#include "base/tool_error.h"
#include "core/inflate.h"

namespace ovl::fs::btrfs {
namespace {

struct FreeDecoder {
    void operator()(ZSTD_DStream* stream) const { ZSTD_freeDStream(stream); }
};

}  // namespace

std::vector<std::uint8_t> decodeZlibExtent(const std::vector<std::uint8_t>& compressed, std::uint64_t decodedSize) {
    std::vector<std::uint8_t> out;
    try {
        out = core::inflateZlibBounded(compressed.data(), compressed.size(), decodedSize);
    } catch (const ToolError& error) {
        throw ToolError(std::string("Btrfs zlib extent: ") + error.what());
    }
    // A stream may end before the recorded size; the rest of the extent then reads as zeros.
    out.resize(decodedSize, 0);
    return out;
}

std::vector<std::uint8_t> decodeZstdExtent(const std::vector<std::uint8_t>& compressed, std::uint64_t decodedSize) {
    // The deleter frees the stream on every way out, including the throws below.
    std::unique_ptr<ZSTD_DStream, FreeDecoder> stream(ZSTD_createDStream());
    if (!stream) throw ToolError("cannot allocate the Btrfs zstd decoder");
    // Limits frames to windows of 2^17 = 131072 bytes, so a damaged header cannot demand a huge
    // buffer. A larger window shows up as an error from the decoding call.
    if (ZSTD_isError(ZSTD_DCtx_setParameter(stream.get(), ZSTD_d_windowLogMax, kZstdWindowLogMax))) {
        throw ToolError("cannot bound the Btrfs zstd decoder");
    }
    std::vector<std::uint8_t> out(decodedSize, 0);
    ZSTD_inBuffer input{compressed.data(), compressed.size(), 0};
    ZSTD_outBuffer output{out.data(), out.size(), 0};
    for (int calls = 0; calls <= kMaxZstdCalls; ++calls) {
        const std::size_t before = input.pos;
        const std::size_t result = ZSTD_decompressStream(stream.get(), &output, &input);
        if (ZSTD_isError(result)) throw ToolError("Btrfs zstd extent is damaged");
        // Zero means the frame is complete. Input after it, such as the padding up to a full
        // sector, is ignored, and output not reached keeps its zeros.
        if (result == 0) return out;
        if (input.pos == input.size && output.pos < output.size) throw ToolError("Btrfs zstd extent is truncated");
        // With the output full and no input consumed, the frame still holds data that has no room.
        if (input.pos == before && output.pos == output.size) {
            throw ToolError("Btrfs zstd extent decompresses to more than its recorded size");
        }
    }
    throw ToolError("Btrfs zstd extent did not finish decoding");
}

std::vector<std::uint8_t> decodeBtrfsExtent(std::uint8_t compression, const std::vector<std::uint8_t>& compressed,
                                            std::uint64_t decodedSize) {
    // The size is checked before either decoder allocates its output.
    if (decodedSize == 0 || decodedSize > kMaxDecodedExtent) {
        throw ToolError("Btrfs compressed extent exceeds the 128 KiB format limit");
    }
    if (compression == kCompressionZlib) return decodeZlibExtent(compressed, decodedSize);
    if (compression == kCompressionZstd) return decodeZstdExtent(compressed, decodedSize);
    throw ToolError("Btrfs extent uses an unsupported compression type");
}

std::vector<std::uint8_t> BtrfsDecoder::decode(std::uint64_t offset, std::uint64_t length) {
    if (decodedSize_ < extentOffset_ || decodedSize_ - extentOffset_ < segmentLength_ || offset > segmentLength_ ||
        length > segmentLength_ - offset) {
        throw ToolError("Btrfs decoder request lies outside its extent");
    }
    const std::vector<std::uint8_t> compressed = image_.readBytes(imageOffset_, compressedLength_, false);
    const std::vector<std::uint8_t> decoded = decodeBtrfsExtent(compression_, compressed, decodedSize_);
    // Offsets count from the segment, not the extent: with an extent offset of 65536, a request
    // for 4096 bytes at 4096 returns decoded bytes 69632 to 73727.
    const auto from = decoded.begin() + static_cast<std::ptrdiff_t>(extentOffset_ + offset);
    return {from, from + static_cast<std::ptrdiff_t>(length)};
}

}  // namespace ovl::fs::btrfs
