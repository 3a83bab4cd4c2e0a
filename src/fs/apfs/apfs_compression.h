// Files that APFS keeps compressed: the compression header in the "com.apple.decmpfs" attribute,
// and the zlib chunks of a resource fork, decoded on demand while a file is extracted.
#pragma once

#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

#include "fs/extent_decoder.h"
#include "fs/file_layout.h"
#include "image/image_source.h"
#include "image/memory_image_source.h"

namespace ovl::fs::apfs {

inline constexpr const char* kDecmpfsName = "com.apple.decmpfs";
inline constexpr const char* kResourceForkName = "com.apple.ResourceFork";
inline constexpr std::uint32_t kCompressionZlibInline = 3;
inline constexpr std::uint32_t kCompressionZlibFork = 4;
inline constexpr std::uint64_t kCompressedChunkBytes = 65536;
inline constexpr std::uint64_t kMaxInlinePayload = std::uint64_t{16} << 20;
inline constexpr std::uint64_t kMaxCompressedChunk = std::uint64_t{1} << 20;
inline constexpr std::uint64_t kMaxCompressedChunks = std::uint64_t{1} << 20;

// LZVN and LZFSE, in the attribute or in the resource fork: named, not decoded.
inline bool isLzCompression(std::uint32_t type) { return type == 7 || type == 8 || type == 11 || type == 12; }

// The bytes of a file whose resource fork holds its data as zlib (or stored) chunks of 64 KiB.
// The last two chunks decoded are kept, so reads in order decode every chunk once.
class ZlibChunkDecoder final : public fs::ExtentDecoder {
public:
    using ChunkTable = std::vector<std::pair<std::uint32_t, std::uint32_t>>;  // offset, length

    // `source` (not owned) holds the fork, placed by `forkSegments`; chunk offsets count from
    // `dataStart` in the fork.
    ZlibChunkDecoder(image::ImageSource& source, std::vector<fs::LayoutSegment> forkSegments, ChunkTable table,
                     std::uint64_t dataStart, std::uint64_t fileSize)
        : source_(source),
          forkSegments_(std::move(forkSegments)),
          table_(std::move(table)),
          dataStart_(dataStart),
          fileSize_(fileSize) {}

    std::vector<std::uint8_t> decode(std::uint64_t offset, std::uint64_t length) override;
    // Chunk `index` decoded; valid until the next call.
    const std::vector<std::uint8_t>& decodedChunk(std::uint64_t index);

private:
    image::ImageSource& source_;
    std::vector<fs::LayoutSegment> forkSegments_;
    ChunkTable table_;
    std::uint64_t dataStart_;
    std::uint64_t fileSize_;
    std::deque<std::pair<std::uint64_t, std::vector<std::uint8_t>>> recent_;
};

}  // namespace ovl::fs::apfs
