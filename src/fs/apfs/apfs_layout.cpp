// Where an APFS file's bytes lie: the file extents of its data stream, block by block so that
// each block is checked against the space manager, holes as sparse pieces, free blocks missing.
#include <set>

#include "base/tool_error.h"
#include "core/byte_order.h"
#include "core/control.h"
#include "fs/apfs/apfs_compression.h"
#include "fs/apfs/apfs_reader.h"
#include "fs/layout_state.h"
#include "fs/segment_append.h"

namespace ovl::fs::apfs {
namespace {

constexpr std::uint32_t kRecordFileExtent = 8;
constexpr std::uint64_t kMaxExtents = 1000000;
constexpr std::uint64_t kMaxMappedBlocks = 2000000;
constexpr std::uint64_t kCancelEveryBlocks = 4096;
// An extent's first value word holds the length in its low 56 bits and the flags in the top 8.
constexpr std::uint64_t kExtentLengthMask = (std::uint64_t{1} << 56) - 1;
constexpr std::uint8_t kExtentEncrypted = 0x1;
constexpr std::uint8_t kExtentPreallocated = 0x2;

}  // namespace

// Chooses between the resource fork, a compressed file's payload and the plain data stream. An
// entry that the listing marked as unsupported is refused with the same reason before anything is
// read.
fs::FileLayout ApfsReader::layout(const fs::ImageFile& file) {
    if (!file.unsupportedReason.empty()) throw ToolError(file.unsupportedReason);
    if (file.directory) return {};
    const auto [volume, number] = volumeFor(file.identity);
    const Inode node = inode(volume, number);
    if (!node.unsupportedReason.empty()) throw ToolError(node.unsupportedReason);
    if (!node.regular) throw ToolError("APFS entry is not a regular file");
    if (!file.streamName.empty()) {
        if (file.streamName != kResourceForkName) throw ToolError("unknown APFS named stream");
        if (node.compressed) throw ToolError("APFS compressed file's resource fork is its compressed payload");
        Xattr fork;
        if (!findXattr(volume, number, kResourceForkName, fork)) throw ToolError("APFS resource fork is missing");
        // Sparse is passed as false, so a fork whose extents end early gets a gap and not a hole.
        if (fork.stream) return mapStream(volume, fork.streamId, fork.streamSize, false);
        fs::FileLayout embedded;
        embedded.inlineBytes = std::move(fork.embedded);
        return embedded;
    }
    // The inode's size is 0 for a compressed file, so the size comes from the entry, where
    // makeImageFile stored the one from the decmpfs header.
    if (node.compressed) return mapCompressedFile(volume, node, file.size);
    return mapStream(volume, node.streamId, node.size, node.sparse);
}

// Builds the segments first and derives the gaps from them afterwards. During the walk, covered is
// the file offset up to which everything is mapped: an extent that starts below it overlaps, and
// one that starts above it leaves a hole.
fs::FileLayout ApfsReader::mapStream(const Volume& volume, std::uint64_t streamId, std::uint64_t size, bool sparse) {
    fs::FileLayout layout;
    if (size == 0) return layout;
    std::uint64_t covered = 0;
    std::uint64_t extents = 0;
    std::uint64_t blocks = 0;
    std::set<std::uint64_t> failedChunks;
    const std::uint64_t blockSize = blockSize_;
    fsRange(volume, streamId, kRecordFileExtent, [&](const Entry& record) {
        if (record.keyLength < 16 || record.valueLength < 24) throw ToolError("invalid APFS file extent record");
        if (++extents > kMaxExtents) throw ToolError("APFS file exceeds the extent limit");
        const std::uint64_t offset = core::loadLe64(record.key + 8);
        const std::uint64_t lengthAndFlags = core::loadLe64(record.value);
        const std::uint64_t length = lengthAndFlags & kExtentLengthMask;
        const auto flags = static_cast<std::uint8_t>(lengthAndFlags >> 56);
        const std::uint64_t physical = core::loadLe64(record.value + 8);
        if (length == 0 || length % blockSize != 0 || offset % blockSize != 0) {
            throw ToolError("APFS file extent is not block aligned");
        }
        if ((flags & kExtentEncrypted) != 0) throw ToolError("APFS encrypted file extent in an unencrypted volume");
        if (offset < covered) throw ToolError("overlapping APFS file extents");
        // Preallocated extents are accepted here, since the test for them comes after this return;
        // alignment and encryption have been checked already.
        if (offset >= size) return;  // past the end of the file: not mapped
        if ((flags & kExtentPreallocated) != 0) throw ToolError("APFS preallocated extent inside the file size");
        if (offset > covered) fs::appendNonEmptySegment(layout.segments, fs::holeSegment(covered, offset - covered));
        // Extents are whole blocks, so the last one is cut at the file size. A 10000-byte file
        // with 4096-byte blocks and one extent of 12288 maps 10000 bytes, in pieces of 4096, 4096
        // and 1808.
        const std::uint64_t inside = std::min(length, size - offset);
        // Physical block 0 stands for a hole; the real block 0 holds the container superblock and
        // cannot be file data.
        if (physical == 0) {
            fs::appendNonEmptySegment(layout.segments, fs::holeSegment(offset, inside));
            covered = offset + inside;
            return;
        }
        // Tests the extent's full length, including blocks past the end of the file.
        if (physical >= blockCount_ || blockCount_ - physical < length / blockSize) {
            throw ToolError("APFS file extent lies outside its container");
        }
        for (std::uint64_t k = 0; k * blockSize < inside; ++k) {
            if (++blocks > kMaxMappedBlocks) throw ToolError("APFS payload block limit exceeded");
            if (blocks % kCancelEveryBlocks == 0) core::throwIfCancelled("mapping APFS file");
            fs::LayoutSegment segment;
            segment.imageOffset = volume_.imageOffset((physical + k) * blockSize);
            segment.fileOffset = offset + k * blockSize;
            segment.length = std::min(blockSize, inside - k * blockSize);
            segment.missing = isBlockFree(physical + k, failedChunks, layout);
            fs::appendNonEmptySegment(layout.segments, segment);
        }
        covered = offset + inside;
    });
    std::uint64_t missingTail = 0;
    if (covered < size) {
        // Only a sparse stream may lack extents at its end. With 8192 of 12288 bytes covered, a
        // sparse one gets a hole of 4096 and any other a gap of 4096.
        if (sparse) {
            fs::appendNonEmptySegment(layout.segments, fs::holeSegment(covered, size - covered));
        } else {
            missingTail = size - covered;
            layout.detail = "APFS file extents end before its recorded size";
        }
    }
    // A segment on free blocks becomes a gap over its full length. One on allocated blocks gives
    // gaps only for the ranges the image cannot read, shifted from image offsets to file offsets.
    // Holes take no bytes from the image and give none.
    for (const fs::LayoutSegment& segment : layout.segments) {
        if (segment.missing) {
            fs::appendGap(layout, {segment.fileOffset, segment.length});
            if (layout.detail.empty()) layout.detail = "APFS data references unallocated blocks";
        } else if (!segment.sparse) {
            for (const sources::BadRegion& bad :
                 volume_.image().unreadableRanges(segment.imageOffset, segment.length)) {
                fs::appendGap(layout, {segment.fileOffset + (bad.offset - segment.imageOffset), bad.length});
            }
        }
    }
    if (missingTail != 0) fs::appendGap(layout, {size - missingTail, missingTail});
    // Reached without segments when a stream that is not sparse has no extent below its size, so
    // there is nothing to extract.
    if (layout.segments.empty() && layout.inlineBytes.empty()) {
        layout.state = fs::kLayoutMetadataOnly;
        return layout;
    }
    fs::settleLayoutState(layout, size);
    return layout;
}

}  // namespace ovl::fs::apfs
