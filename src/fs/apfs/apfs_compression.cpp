/*
 * Maps compressed files to layouts, either as bytes decoded at once or as a segment whose decoder
 * works on demand. mapCompressedFile reads the decmpfs header through readDecmpfs, checks its size
 * against the caller's, and decodes a payload kept in the attribute itself or hands a resource
 * fork to mapCompressedFork. That method validates the whole chunk table before a ZlibChunkDecoder
 * receives it, and the decoder relies on those checks for its arithmetic. An embedded fork is
 * decoded immediately, while a fork in a mapped stream is decoded later from the image.
 */
#include "fs/apfs/apfs_compression.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "base/tool_error.h"
#include "core/byte_order.h"
#include "core/control.h"
#include "core/inflate.h"
#include "fs/apfs/apfs_reader.h"
#include "fs/apfs/apfs_stream.h"

namespace ovl::fs::apfs {
namespace {

constexpr std::uint64_t kHeaderBytes = 16;
// A zlib stream's first byte has 8 (deflate) in its low four bits, so 0x0F there cannot be
// mistaken for one.
constexpr std::uint8_t kStoredMarker = 0x0F;
constexpr std::uint64_t kForkBytesPerFileBytes = 1032;  // the densest a fork of chunks can be
constexpr std::uint64_t kMinimumForkBytes = 20;
// At 8 bytes an entry, one batch reads 1 MiB of the table.
constexpr std::uint64_t kTableBatchEntries = 131072;
constexpr std::uint64_t kStreamReadPiece = std::uint64_t{1} << 20;
const char* const kPayloadUnusable = "APFS compressed payload overlaps unreadable or unallocated blocks";
const char* const kOutsideFork = "APFS resource fork read outside the fork";

bool isStored(const std::uint8_t* payload) { return (payload[0] & kStoredMarker) == kStoredMarker; }

// The whole of a mapped stream, read in pieces.
std::vector<std::uint8_t> readWholeStream(image::ImageSource& source, const fs::FileLayout& layout,
                                          std::uint64_t size) {
    std::vector<std::uint8_t> bytes;
    // The full size is reserved up front, so the caller must bound it first; mapCompressedFile
    // allows 16 MiB plus the header.
    bytes.reserve(size);
    for (std::uint64_t at = 0; at < size; at += kStreamReadPiece) {
        const std::vector<std::uint8_t> piece =
            readStreamBytes(source, layout.segments, at, std::min(kStreamReadPiece, size - at));
        bytes.insert(bytes.end(), piece.begin(), piece.end());
    }
    return bytes;
}

}  // namespace

std::vector<std::uint8_t> ZlibChunkDecoder::decode(std::uint64_t offset, std::uint64_t length) {
    // Comparing with the remainder instead of adding offset and length keeps a huge length from
    // wrapping past the test.
    if (offset > fileSize_ || length > fileSize_ - offset) throw ToolError("APFS compressed read outside its file");
    std::vector<std::uint8_t> out;
    out.reserve(length);
    while (out.size() < length) {
        core::throwIfCancelledAtInterval("decoding APFS compressed file");
        // Each round continues where the output stops and takes at most the rest of one chunk.
        // Offset 65,000 with length 1,000 takes 536 bytes from chunk 0 and 464 from chunk 1.
        const std::uint64_t position = offset + out.size();
        const std::uint64_t within = position % kCompressedChunkBytes;
        const std::vector<std::uint8_t>& chunk = decodedChunk(position / kCompressedChunkBytes);
        // Without this test a short chunk would wrap the subtraction below, or add nothing and
        // keep the loop going.
        if (within >= chunk.size()) throw ToolError("APFS compressed chunk is shorter than its position");
        const std::uint64_t take = std::min<std::uint64_t>(chunk.size() - within, length - out.size());
        out.insert(out.end(), chunk.begin() + static_cast<std::ptrdiff_t>(within),
                   chunk.begin() + static_cast<std::ptrdiff_t>(within + take));
    }
    return out;
}

const std::vector<std::uint8_t>& ZlibChunkDecoder::decodedChunk(std::uint64_t index) {
    for (const auto& [number, bytes] : recent_) {
        if (number == index) return bytes;
    }
    if (index >= table_.size()) throw ToolError("APFS compressed chunk index outside its table");
    const std::vector<std::uint8_t> raw =
        readStreamBytes(source_, forkSegments_, dataStart_ + table_[index].first, table_[index].second);
    if (raw.empty()) throw ToolError("APFS compressed chunk is empty");
    // Every chunk but the last decodes to 64 KiB: a 150,000-byte file ends with a chunk of 18,928.
    // The subtraction cannot wrap because mapCompressedFork ties the table's length to the file
    // size.
    const std::uint64_t expected = std::min(kCompressedChunkBytes, fileSize_ - index * kCompressedChunkBytes);
    std::vector<std::uint8_t> chunk;
    if (isStored(raw.data())) {
        // The marker byte precedes the stored data, hence the one extra byte.
        if (raw.size() != expected + 1) throw ToolError("APFS stored compressed chunk has the wrong length");
        chunk.assign(raw.begin() + 1, raw.end());
    } else {
        chunk = core::inflateZlibExact(raw.data(), raw.size(), expected);
    }
    // Dropping the oldest entry before adding keeps at most two chunks, up to 128 KiB, in memory.
    // A hit does not refresh an entry's place, so eviction follows decoding order.
    if (recent_.size() >= 2) recent_.pop_front();
    recent_.emplace_back(index, std::move(chunk));
    return recent_.back().second;
}

// Returns the compression type and the uncompressed size, and leaves the attribute in `header` so
// that the caller can reach the payload without a second lookup.
std::pair<std::uint32_t, std::uint64_t> ApfsReader::readDecmpfs(const Volume& volume, std::uint64_t number,
                                                                Xattr& header) {
    if (!findXattr(volume, number, kDecmpfsName, header)) {
        throw ToolError("APFS compressed file lacks its decmpfs attribute");
    }
    std::vector<std::uint8_t> bytes;
    if (header.stream) {
        // Only the header is fetched from a stream. A shorter stream is read as far as it goes and
        // then fails the length test below.
        const std::uint64_t length = std::min(header.streamSize, kHeaderBytes);
        bytes = readStreamBytes(volume_.image(), mapStream(volume, header.streamId, length, false).segments, 0, length);
    } else {
        bytes = header.embedded;
    }
    if (bytes.size() < kHeaderBytes || std::memcmp(bytes.data(), "fpmc", 4) != 0) {
        throw ToolError("APFS decmpfs attribute header is invalid");
    }
    return {core::loadLe32(bytes.data() + 4), core::loadLe64(bytes.data() + 8)};
}

fs::FileLayout ApfsReader::mapCompressedFile(const Volume& volume, const Inode& inode, std::uint64_t size) {
    Xattr header;
    const auto [type, headerSize] = readDecmpfs(volume, inode.id, header);
    // Later length checks and allocations use `size`, so both records of it must agree before
    // anything is decoded.
    if (headerSize != size) throw ToolError("APFS compressed file size disagrees with its decmpfs header");
    if (type == kCompressionZlibFork) return mapCompressedFork(volume, inode, size);
    if (type != kCompressionZlibInline) throw ToolError("APFS compression type is not supported");
    // The decoded bytes are held in memory by the layout, so the limit is applied before reading
    // or inflating them.
    if (size > kMaxInlinePayload) throw ToolError("APFS inline compressed payload exceeds the 16 MiB limit");
    std::vector<std::uint8_t> bytes;
    if (header.stream) {
        if (header.streamSize > kMaxInlinePayload + kHeaderBytes) {
            throw ToolError("APFS attribute stream exceeds the reader limit");
        }
        const fs::FileLayout stream = mapStream(volume, header.streamId, header.streamSize, false);
        // Compressed data with holes cannot be decoded, so the file is reported as a missing
        // layout with a reason instead of ending in an exception.
        if (!stream.gaps.empty()) return missingLayout(size, kPayloadUnusable);
        bytes = readWholeStream(volume_.image(), stream, header.streamSize);
    } else {
        bytes = std::move(header.embedded);
    }
    fs::FileLayout layout;
    // An attribute with nothing after its 16-byte header is valid for an empty file alone, which
    // gets an empty layout.
    if (bytes.size() <= kHeaderBytes) {
        if (size != 0) throw ToolError("APFS compressed payload is missing");
        return layout;
    }
    if (isStored(bytes.data() + kHeaderBytes)) {
        // Header, marker byte and data: a 100-byte file needs exactly 117 bytes here.
        if (bytes.size() != size + kHeaderBytes + 1) {
            throw ToolError("APFS stored compressed payload has the wrong length");
        }
        layout.inlineBytes.assign(bytes.begin() + kHeaderBytes + 1, bytes.end());
    } else {
        layout.inlineBytes = core::inflateZlibExact(bytes.data() + kHeaderBytes, bytes.size() - kHeaderBytes, size);
    }
    return layout;
}

fs::FileLayout ApfsReader::mapCompressedFork(const Volume& volume, const Inode& inode, std::uint64_t size) {
    // An empty file needs no fork, so this comes before the lookup that would throw for a missing
    // one.
    if (size == 0) return {};
    Xattr fork;
    if (!findXattr(volume, inode.id, kResourceForkName, fork)) {
        throw ToolError("APFS compressed file lacks its resource fork");
    }
    // Taken before the embedded bytes are moved into `resident` below, after which their size
    // could no longer be read from `fork`.
    const std::uint64_t forkSize = fork.stream ? fork.streamSize : fork.embedded.size();
    if (!fork.stream && size > kMaxInlinePayload) {
        throw ToolError("APFS inline compressed payload exceeds the 16 MiB limit");
    }
    // A cheap plausibility test before the table is read: a claimed 10,320,000 bytes needs a fork
    // of at least 10,000.
    if (forkSize < size / kForkBytesPerFileBytes) {
        throw ToolError("APFS compressed file size exceeds what its resource fork could hold");
    }
    // Owns the bytes of an embedded fork. `source` may refer to it, so nothing that outlives this
    // call may keep that reference.
    std::unique_ptr<image::MemoryImageSource> resident;
    fs::FileLayout forkLayout;
    if (fork.stream) {
        forkLayout = mapStream(volume, fork.streamId, forkSize, false);
        if (!forkLayout.gaps.empty()) return missingLayout(size, kPayloadUnusable);
    } else {
        resident = std::make_unique<image::MemoryImageSource>(std::move(fork.embedded));
        fs::LayoutSegment whole;
        whole.length = forkSize;
        forkLayout.segments.push_back(whole);
    }
    image::ImageSource& source = resident ? static_cast<image::ImageSource&>(*resident) : volume_.image();
    if (forkSize < kMinimumForkBytes) throw ToolError("APFS compressed resource fork is too short");
    const std::vector<std::uint8_t> head = readStreamBytes(source, forkLayout.segments, 0, 16);
    // The fork's own header is big-endian, while the chunk count and table inside its data are
    // little-endian.
    const std::uint64_t dataOffset = core::loadBe32(head.data());
    const std::uint64_t dataLength = core::loadBe32(head.data() + 8);
    if (forkSize < dataOffset || forkSize - dataOffset < dataLength || dataLength < 8) {
        throw ToolError("APFS compressed resource fork header is invalid");
    }
    if (dataOffset + 8 > forkSize) throw ToolError(kOutsideFork);
    const std::uint64_t chunks = core::loadLe32(readStreamBytes(source, forkLayout.segments, dataOffset + 4, 4).data());
    // The count must be the file size in 64 KiB chunks, rounded up: 150,000 bytes need 3, whose
    // table takes 32 bytes with its 8-byte lead. The chunk limit caps a file at 64 GiB and bounds
    // the reserve below.
    if (chunks != (size + kCompressedChunkBytes - 1) / kCompressedChunkBytes || chunks > kMaxCompressedChunks ||
        8 * chunks + 8 > dataLength) {
        throw ToolError("APFS compressed chunk table does not match the file size");
    }
    ZlibChunkDecoder::ChunkTable table;
    table.reserve(chunks);
    for (std::uint64_t first = 0; first < chunks; first += kTableBatchEntries) {
        core::throwIfCancelledAtInterval("reading APFS compressed chunk table");
        const std::uint64_t count = std::min(kTableBatchEntries, chunks - first);
        const std::uint64_t at = dataOffset + 8 + 8 * first;
        if (at > forkSize || 8 * count > forkSize - at) throw ToolError(kOutsideFork);
        const std::vector<std::uint8_t> entries = readStreamBytes(source, forkLayout.segments, at, 8 * count);
        for (std::uint64_t i = 0; i < count; ++i) {
            const std::uint32_t offset = core::loadLe32(entries.data() + 8 * i);
            const std::uint32_t length = core::loadLe32(entries.data() + 8 * i + 4);
            // Chunk offsets count from dataOffset + 4, so 4 bytes of the data length are out of
            // reach. The earlier minimum of 8 keeps dataLength - 4 from wrapping, and testing the
            // offset first does the same for the last subtraction.
            if (length == 0 || length > kMaxCompressedChunk || offset > dataLength - 4 ||
                length > dataLength - 4 - offset) {
                throw ToolError("APFS compressed chunk lies outside its resource fork");
            }
            table.emplace_back(offset, length);
        }
    }
    // The embedded fork disappears when this method returns, so its file is decoded in full now;
    // the 16 MiB limit above bounds the result.
    if (resident) {
        ZlibChunkDecoder decoder(*resident, std::move(forkLayout.segments), std::move(table), dataOffset + 4, size);
        fs::FileLayout layout;
        layout.inlineBytes = decoder.decode(0, size);
        return layout;
    }
    fs::LayoutSegment segment;
    // Must be read before the fork's segments are moved into the decoder. It records where the
    // fork starts, while the length is that of the decoded file.
    segment.imageOffset = forkLayout.segments.front().imageOffset;
    segment.length = size;
    // The decoder owns the segments and table but only refers to the volume's image, which must
    // outlive every layout sharing this decoder.
    segment.decoder = std::make_shared<ZlibChunkDecoder>(volume_.image(), std::move(forkLayout.segments),
                                                         std::move(table), dataOffset + 4, size);
    fs::FileLayout layout;
    layout.segments.push_back(std::move(segment));
    return layout;
}

}  // namespace ovl::fs::apfs
