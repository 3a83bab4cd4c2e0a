// File extents, layouts and the allocation map of the Btrfs reader.
#include <algorithm>

#include "core/byte_order.h"
#include "core/control.h"
#include "fs/btrfs/btrfs_extent_decoder.h"
#include "fs/btrfs/btrfs_reader.h"
#include "fs/layout_state.h"
#include "fs/segment_append.h"
#include "image/allocated_ranges.h"

namespace ovl::fs::btrfs {
namespace {

constexpr std::size_t kFileExtentHeaderBytes = 21;
constexpr std::size_t kFileExtentBytes = 53;
constexpr std::uint8_t kExtentInline = 0;
constexpr std::uint8_t kExtentRegular = 1;
constexpr std::uint8_t kExtentPrealloc = 2;
constexpr std::uint64_t kMaxLayoutPieces = 1000000;
constexpr std::uint64_t kSuperblockCopies[] = {65536, 67108864, 274877906944};

// The shared append rule, except that a segment with a decoder stands alone.
void appendBtrfsSegment(fs::FileLayout& layout, const fs::LayoutSegment& segment) {
    // A decoder answers offsets counted from its own segment's start and knows only that segment's
    // length, so joining it with a neighbour would make it return the wrong bytes.
    if (segment.decoder || (!layout.segments.empty() && layout.segments.back().decoder)) {
        layout.segments.push_back(segment);
        return;
    }
    fs::appendSegment(layout.segments, segment);
}

void addGap(fs::FileLayout& layout, std::uint64_t offset, std::uint64_t length) {
    // Joins a gap to the last one only when it starts exactly where that one ends, which works
    // because layout reports gaps in file order.
    if (!layout.gaps.empty() && layout.gaps.back().offset + layout.gaps.back().length == offset) {
        layout.gaps.back().length += length;
    } else {
        layout.gaps.push_back({offset, length});
    }
}

Piece holePiece(std::uint64_t from, std::uint64_t to) {
    Piece hole;
    hole.fileOffset = from;
    hole.length = to - from;
    return hole;
}

}  // namespace

// Walks the inode's extent items in offset order and returns pieces that follow each other without
// holes between them. Ranges that no item describes become hole pieces. The outputs and the budget
// may be null, which is how makeImageFile uses the walk purely as a check.
std::vector<Piece> BtrfsReader::pieces(std::uint64_t treeId, std::uint64_t inode, std::uint64_t fileSize,
                                       std::vector<std::uint8_t>* inlineOutput, bool* inlineSeen,
                                       std::uint64_t* listingBudget) {
    std::vector<Piece> out;
    std::uint64_t count = 0;
    bool seen = false;
    std::uint64_t nextExpected = 0;
    visitRange(tree(treeId), {inode, kFileExtent, 0}, {inode, kFileExtent, kAllOnes},
               [&](const Key& key, const std::uint8_t* item, std::uint32_t size) {
                   addFileExtent(key, item, size, out, count, seen, nextExpected, inlineOutput, listingBudget);
                   return true;
               });
    if (inlineSeen != nullptr) *inlineSeen = seen;
    // Fills the range after the last extent: with extents up to 8192 and a file size of 12288, a
    // hole of 4096 bytes is added. The tail of an inline file is left to layout.
    if (!seen && nextExpected < fileSize) out.push_back(holePiece(nextExpected, fileSize));
    return out;
}

// Checks one extent item and appends its piece, preceded by a hole if the item starts past the
// expected offset. The count, the inline flag and the expected offset carry over from item to
// item, so the calls must come in key order.
void BtrfsReader::addFileExtent(const Key& key, const std::uint8_t* item, std::uint32_t size, std::vector<Piece>& out,
                                std::uint64_t& count, bool& inlineSeen, std::uint64_t& nextExpected,
                                std::vector<std::uint8_t>* inlineOutput, std::uint64_t* listingBudget) {
    if (++count > kMaxFileExtents) throw ToolError("Btrfs file extent count exceeds the reader's 1,000,000 limit");
    // The count runs across all files of one listing, and the separate error type lets
    // makeImageFile abort the listing instead of blaming this file.
    if (listingBudget != nullptr && ++*listingBudget > kMaxListingExtents) {
        throw ListBudgetError("Btrfs directory validation exceeds the reader's 2,000,000-extent budget");
    }
    // The fields up to the type byte at 20 are read next. Having at least 21 bytes also keeps the
    // inline size subtraction below from wrapping.
    if (size <= 20) throw ToolError("short Btrfs file extent item");
    if (inlineSeen) throw ToolError("Btrfs inline extent is followed by another extent");
    const std::uint64_t decodedSize = core::loadLe64(item + 8);
    const std::uint8_t compression = item[16];
    if (item[17] != 0) throw ToolError("Btrfs encrypted file data is not supported");
    if (core::loadLe16(item + 18) != 0) throw ToolError("Btrfs file data with an unknown encoding is not supported");
    if (compression == kCompressionLzo) throw ToolError("Btrfs LZO-compressed file is not supported");
    if (compression > kCompressionZstd) throw ToolError("Btrfs file data uses an unknown compression type");
    if (key.offset < nextExpected) throw ToolError("Btrfs file extents overlap");
    const std::uint8_t type = item[20];
    if (type == kExtentInline) {
        if (key.offset != 0) throw ToolError("Btrfs inline extent is not at the start of its file");
        const std::uint64_t stored = size - kFileExtentHeaderBytes;
        // Uncompressed inline data must be exactly as long as recorded; compressed data may
        // differ, and its decoder settles the length.
        if (decodedSize > kMaxInlineExtent || (compression == kCompressionNone && stored != decodedSize)) {
            throw ToolError("invalid Btrfs inline extent size");
        }
        std::vector<std::uint8_t> bytes(item + kFileExtentHeaderBytes, item + size);
        if (compression != kCompressionNone) {
            if (decodedSize == 0) throw ToolError("Btrfs compressed extent exceeds the 128 KiB format limit");
            bytes = decodeBtrfsExtent(compression, bytes, decodedSize);
        }
        if (inlineOutput != nullptr) *inlineOutput = std::move(bytes);
        inlineSeen = true;
        nextExpected = decodedSize;
        return;
    }
    if (type != kExtentRegular && type != kExtentPrealloc) throw ToolError("unknown Btrfs file extent type");
    if (size < kFileExtentBytes) throw ToolError("short Btrfs file extent item");
    Piece piece;
    piece.fileOffset = key.offset;
    piece.diskAddress = core::loadLe64(item + 21);
    piece.diskLength = core::loadLe64(item + 29);
    piece.extentOffset = core::loadLe64(item + 37);
    piece.length = core::loadLe64(item + 45);
    piece.decodedSize = decodedSize;
    const std::uint64_t sector = sb_.sectorSize;
    if (piece.length == 0 || key.offset % sector != 0 || piece.length % sector != 0 ||
        key.offset + piece.length < key.offset) {
        throw ToolError("invalid Btrfs file extent geometry");
    }
    if (nextExpected < key.offset) out.push_back(holePiece(nextExpected, key.offset));
    // A regular extent with disk address zero is a hole, and a preallocated one has not been
    // written, so both end up as pieces that read as zeros.
    if (type == kExtentRegular && piece.diskAddress != 0) {
        if (piece.diskAddress % sector != 0 || piece.diskLength == 0 || piece.diskLength % sector != 0 ||
            piece.diskAddress + piece.diskLength < piece.diskAddress ||
            piece.extentOffset + piece.length < piece.extentOffset) {
            throw ToolError("invalid Btrfs file extent bounds");
        }
        // The whole on-disk extent must lie in one data chunk, not just the part this file uses.
        // Keeping the index saves layout a second search, and it holds only as long as the chunk
        // vector is not rebuilt.
        piece.chunkIndex = chunks_.indexOf(chunks_.map(piece.diskAddress, piece.diskLength, kChunkData, "file data"));
        if (compression != kCompressionNone) {
            // For compressed data the offset and length count decoded bytes, so they are held
            // against the decoded size. An offset of 65536 and a length of 65536 just fit in
            // 131072. The plain branch compares with the on-disk length instead.
            if (decodedSize < piece.extentOffset + piece.length) {
                throw ToolError("Btrfs compressed extent reaches past its decoded bytes");
            }
            if (piece.diskLength > kMaxCompressedExtent || decodedSize > kMaxDecodedExtent) {
                throw ToolError("Btrfs compressed extent exceeds the 128 KiB format limit");
            }
            piece.kind = kPieceCompressed;
            piece.compression = compression;
        } else {
            if (piece.diskLength < piece.extentOffset + piece.length) {
                throw ToolError("Btrfs file extent reaches past its on-disk bytes");
            }
            piece.kind = kPiecePlain;
        }
    } else {
        piece.diskAddress = 0;
        piece.kind = kPieceHole;
    }
    out.push_back(piece);
    nextExpected = key.offset + piece.length;
}

// Looks for an extent item with exactly this start and length, so an item of another length at the
// same address counts as unallocated. Both answers are remembered, because many pieces can refer
// to one extent.
bool BtrfsReader::isExtentAllocated(std::uint64_t address, std::uint64_t length) {
    const auto memoKey = std::make_pair(address, length);
    if (const auto found = extentMemo_.find(memoKey); found != extentMemo_.end()) return found->second;
    std::vector<std::uint8_t> item;
    const bool allocated = search(tree(kExtentTree), {address, kExtentItem, length}, item);
    // A full memo is emptied completely; that costs repeated searches but changes no answer.
    if (extentMemo_.size() >= kMaxExtentMemo) extentMemo_.clear();
    extentMemo_.emplace(memoKey, allocated);
    return allocated;
}

// Turns the pieces of a file into segments with image offsets, then collects the ranges that
// cannot be read. Placeholders and directories get an empty layout, and an unsupported inode
// throws. Inline files return early with their bytes in the layout itself.
fs::FileLayout BtrfsReader::layout(const fs::ImageFile& file) {
    const BtrfsEntryKey key = identityKey(file.identity);
    fs::FileLayout result;
    if (key.kind != 0) return result;
    const InodeItem inode = inodeItem(key.tree, key.inode);
    if (!inode.unsupportedReason.empty()) throw ToolError(inode.unsupportedReason);
    if (inode.directory) return result;
    const std::uint64_t size = inode.size;
    std::vector<std::uint8_t> inlineBytes;
    bool inlineSeen = false;
    const std::vector<Piece> all = pieces(key.tree, key.inode, size, &inlineBytes, &inlineSeen, nullptr);
    if (inlineSeen) {
        // The inode size rules: longer inline data is cut, and shorter data gets a sparse tail.
        // With 100 inline bytes and a size of 150, the segment starts at 100 and is 50 long.
        if (inlineBytes.size() > size) inlineBytes.resize(size);
        result.inlineBytes = std::move(inlineBytes);
        if (result.inlineBytes.size() < size) {
            fs::LayoutSegment rest;
            rest.fileOffset = result.inlineBytes.size();
            rest.length = size - rest.fileOffset;
            rest.sparse = true;
            result.segments.push_back(rest);
        }
        return result;
    }
    std::uint64_t count = 0;
    for (const Piece& piece : all) {
        if (++count > kMaxLayoutPieces) throw ToolError("Btrfs payload mapping exceeds its limit");
        core::throwIfCancelledAtInterval("mapping Btrfs file");
        // Extents may be allocated past the end of the file; they hold none of its content.
        if (piece.fileOffset >= size) break;
        fs::LayoutSegment segment;
        segment.fileOffset = piece.fileOffset;
        // Extents cover whole sectors, so the last one is cut to the file size: for 5000 bytes, a
        // piece at 4096 contributes 904.
        segment.length = std::min(size - piece.fileOffset, piece.length);
        if (piece.kind == kPieceHole) {
            segment.sparse = true;
            appendBtrfsSegment(result, segment);
            continue;
        }
        const bool compressed = piece.kind == kPieceCompressed;
        // Plain data can be read from the middle of its extent, but a compressed extent has to be
        // read from its start and in full; its decoder applies the extent offset afterwards.
        const std::uint64_t source = compressed ? piece.diskAddress : piece.diskAddress + piece.extentOffset;
        const std::uint64_t sourceLength = compressed ? piece.diskLength : segment.length;
        const BtrfsChunk& chunk = chunks_.chunks()[piece.chunkIndex];
        std::uint64_t imageOffset = 0;
        bool clean = false;
        // Takes the first copy whose needed bytes are all readable. If every copy is damaged, the
        // first one's offset stays, and the damage is handled below.
        for (std::size_t i = 0; i < chunk.stripeOffsets.size() && !clean; ++i) {
            const std::uint64_t at = volume_.imageOffset(chunk.stripeOffsets[i] + (source - chunk.logicalStart));
            if (i == 0) imageOffset = at;
            if (volume_.image().unreadableRanges(at, sourceLength).empty()) {
                imageOffset = at;
                clean = true;
            }
        }
        segment.imageOffset = imageOffset;
        // Asks about the complete on-disk extent, since that is what the extent tree records, even
        // when the file uses only a slice of it.
        if (!isExtentAllocated(piece.diskAddress, piece.diskLength)) {
            segment.missing = true;
            result.detail = "Btrfs file data references an unallocated extent";
        } else if (compressed) {
            // One unreadable byte can spoil the decoding of the entire extent, so a compressed
            // piece is given up as a whole. A plain piece keeps its segment and loses only the
            // damaged ranges, found in the loop below.
            if (clean) {
                segment.decoder =
                    std::make_shared<BtrfsDecoder>(volume_.image(), imageOffset, piece.extentOffset, segment.length,
                                                   piece.decodedSize, piece.diskLength, piece.compression);
            } else {
                segment.missing = true;
                result.detail = "Btrfs compressed extent overlaps unreadable source bytes";
            }
        }
        appendBtrfsSegment(result, segment);
    }
    // Runs over the finished segments, after neighbours have been joined. Segments with a decoder
    // are left out because they were created only from readable bytes.
    for (const fs::LayoutSegment& segment : result.segments) {
        if (segment.missing) {
            addGap(result, segment.fileOffset, segment.length);
        } else if (!segment.sparse && !segment.decoder) {
            for (const sources::BadRegion& bad :
                 volume_.image().unreadableRanges(segment.imageOffset, segment.length)) {
                // Moves the damage from image to file offsets: for a segment at file offset 8192
                // and image offset 1048576, damage at 1052672 becomes a gap at 12288.
                addGap(result, segment.fileOffset + (bad.offset - segment.imageOffset), bad.length);
            }
        }
    }
    fs::settleLayoutState(result, size);
    return result;
}

// Adds a range widened to whole sectors. With 4096-byte sectors, 100 bytes at 5000 become 4096
// bytes at 4096.
void BtrfsReader::addAllocation(std::vector<sources::BadRegion>& ranges, std::uint64_t volumeOffset,
                                std::uint64_t length) const {
    const std::uint64_t sector = sb_.sectorSize;
    const std::uint64_t start = volumeOffset / sector * sector;
    const std::uint64_t end = volumeOffset + length;
    // Refuses an end that has wrapped, or one so high that rounding it up would wrap.
    if (end < volumeOffset || end > kAllOnes - (sector - 1))
        throw ToolError("Btrfs allocation lies outside its volume");
    const std::uint64_t roundedEnd = (end + sector - 1) / sector * sector;
    if (roundedEnd > volume_.length()) throw ToolError("Btrfs allocation lies outside its volume");
    if (ranges.size() >= kMaxAllocationRanges) throw ToolError("Btrfs allocation exceeds the reader's range limit");
    ranges.push_back({start, roundedEnd - start});
}

// Collects the used ranges of the volume from the superblock copies, the chunk tree's blocks and
// the extent tree. Each chunk address is expanded to all its stripes, so every mirror copy counts
// as allocated. The ranges are gathered as volume offsets, sorted and merged, and only then
// converted to image offsets.
std::vector<sources::BadRegion> BtrfsReader::allocatedRanges() {
    std::vector<sources::BadRegion> ranges;
    for (const std::uint64_t copy : kSuperblockCopies) {
        // A small volume does not reach the later copies, so only those that fit inside it are
        // counted.
        if (volume_.contains(copy, kSuperblockBytes)) {
            addAllocation(ranges, copy, kSuperblockBytes);
        }
    }
    for (const std::uint64_t address : chunkTreeBlocks_) {
        const BtrfsChunk& chunk = chunks_.map(address, sb_.nodeSize, kChunkTreeKinds, "chunk tree block");
        for (const std::uint64_t stripe : chunk.stripeOffsets) {
            addAllocation(ranges, stripe + (address - chunk.logicalStart), sb_.nodeSize);
        }
    }
    std::uint64_t count = 0;
    // The bounds span every possible key, so the whole extent tree is visited and other item types
    // are passed over.
    visitRange(tree(kExtentTree), {0, 0, 0}, {kAllOnes, 255, kAllOnes},
               [&](const Key& key, const std::uint8_t*, std::uint32_t) {
                   if (key.type != kExtentItem && key.type != kMetadataItem) return true;
                   if (++count > kMaxExtentTreeItems) {
                       throw ToolError("Btrfs extent tree exceeds the reader's 1,000,000-item limit");
                   }
                   if (count % 1024 == 0) core::throwIfCancelled("reading Btrfs allocation");
                   // The key offset of a metadata item is not a length; such an item stands for
                   // one tree node. For an ordinary extent item the offset is the length in bytes.
                   const std::uint64_t length = key.type == kMetadataItem ? sb_.nodeSize : key.offset;
                   if (length == 0) throw ToolError("Btrfs extent item has no length");
                   const BtrfsChunk& chunk = chunks_.map(key.objectId, length, kChunkAnyKind, "allocated extent");
                   for (const std::uint64_t stripe : chunk.stripeOffsets) {
                       addAllocation(ranges, stripe + (key.objectId - chunk.logicalStart), length);
                   }
                   return true;
               });
    // The merge below looks only at the last range, which is enough once the starts are in order.
    std::sort(ranges.begin(), ranges.end(),
              [](const sources::BadRegion& a, const sources::BadRegion& b) { return a.offset < b.offset; });
    std::vector<sources::BadRegion> merged;
    for (const sources::BadRegion& range : ranges) {
        // Ranges that overlap or just touch become one: 4096 bytes at 0 and 8192 at 4096 give
        // 12288 at 0. Taking the larger length keeps a range inside the previous one from
        // shortening it.
        if (!merged.empty() && range.offset <= merged.back().offset + merged.back().length) {
            merged.back().length = std::max(merged.back().length, range.offset + range.length - merged.back().offset);
        } else {
            merged.push_back(range);
        }
    }
    std::vector<sources::BadRegion> map;
    for (const sources::BadRegion& range : merged) {
        image::addAllocatedRange(map, volume_.imageOffset(range.offset), range.length);
    }
    return map;
}

}  // namespace ovl::fs::btrfs
