// Decoding of zlib- and zstd-compressed Btrfs file extents: each extent is at most 128 KiB
// decoded and is decoded whole on every request; nothing is cached.
#pragma once

#include <cstdint>
#include <vector>

#include "fs/extent_decoder.h"
#include "image/image_source.h"

namespace ovl::fs::btrfs {

inline constexpr std::uint64_t kMaxDecodedExtent = 131072;
inline constexpr std::uint64_t kMaxCompressedExtent = 1048576;
inline constexpr std::uint8_t kCompressionNone = 0;
inline constexpr std::uint8_t kCompressionZlib = 1;
inline constexpr std::uint8_t kCompressionLzo = 2;
inline constexpr std::uint8_t kCompressionZstd = 3;
// Btrfs writes zstd frames with windows of at most 128 KiB; a larger one is damage.
inline constexpr int kZstdWindowLogMax = 17;
inline constexpr int kMaxZstdCalls = 100000;

// The zlib stream's bytes, zero-filled up to `decodedSize`; failures read "Btrfs zlib extent: ...".
std::vector<std::uint8_t> decodeZlibExtent(const std::vector<std::uint8_t>& compressed, std::uint64_t decodedSize);
// One zstd frame's bytes, zero-filled up to `decodedSize`.
std::vector<std::uint8_t> decodeZstdExtent(const std::vector<std::uint8_t>& compressed, std::uint64_t decodedSize);
// The whole decoded extent by compression type; throws for a size past the format's limit or an
// unsupported type.
std::vector<std::uint8_t> decodeBtrfsExtent(std::uint8_t compression, const std::vector<std::uint8_t>& compressed,
                                            std::uint64_t decodedSize);

// One compressed extent's share of a file: `segmentLength` decoded bytes from `extentOffset`.
class BtrfsDecoder final : public fs::ExtentDecoder {
public:
    BtrfsDecoder(image::ImageSource& image, std::uint64_t imageOffset, std::uint64_t extentOffset,
                 std::uint64_t segmentLength, std::uint64_t decodedSize, std::uint64_t compressedLength,
                 std::uint8_t compression)
        : image_(image),
          imageOffset_(imageOffset),
          extentOffset_(extentOffset),
          segmentLength_(segmentLength),
          decodedSize_(decodedSize),
          compressedLength_(compressedLength),
          compression_(compression) {}

    std::vector<std::uint8_t> decode(std::uint64_t offset, std::uint64_t length) override;

private:
    image::ImageSource& image_;
    std::uint64_t imageOffset_;
    std::uint64_t extentOffset_;
    std::uint64_t segmentLength_;
    std::uint64_t decodedSize_;
    std::uint64_t compressedLength_;
    std::uint8_t compression_;
};

}  // namespace ovl::fs::btrfs
