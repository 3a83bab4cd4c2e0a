// File layouts, space bitmaps and the allocation map of the UDF reader.
#include <algorithm>

#include "base/tool_error.h"
#include "core/byte_order.h"
#include "core/control.h"
#include "fs/layout_state.h"
#include "fs/segment_append.h"
#include "fs/udf/udf_reader.h"
#include "fs/udf/udf_tag.h"
#include "image/allocated_ranges.h"

namespace ovl::fs::udf {
namespace {

// The bits start right after the byte count stored at offset 20.
constexpr std::size_t kBitmapHeader = 24;
// The descriptors start right after their length field at offset 36.
constexpr std::size_t kUnallocatedHeader = 40;
constexpr std::uint64_t kMaxUnallocatedEntryBytes = 1u << 20;

// Bits count from the low end of each byte: block 10 is bit 2 of byte 1. A set bit marks a free
// block.
bool bitSet(const std::vector<std::uint8_t>& bitmap, std::uint64_t k) { return (bitmap[k / 8] >> (k % 8) & 1) != 0; }

}  // namespace

// Maps a file's descriptors to segments block by block, since neighbouring blocks of a partition
// may lie apart in the image or be missing one by one; appending merges them again. Missing
// segments then become gaps. The identity holds the partition reference above bit 32 and the block
// below it, as entryKey packs them.
fs::FileLayout UdfReader::layout(const fs::ImageFile& file) {
    if (!file.unsupportedReason.empty()) throw ToolError(file.unsupportedReason);
    fs::FileLayout result;
    if (file.directory) return result;
    const auto reference = static_cast<std::uint16_t>(file.identity >> 32);
    const Icb icb = fileEntry(reference, static_cast<std::uint32_t>(file.identity));
    if (!icb.reason.empty()) throw ToolError(icb.reason);
    if (!isUdfDataFileType(icb.fileType)) throw ToolError("UDF entry is not a regular file");
    const std::uint64_t length = icb.informationLength;
    if (icb.descriptorType == kEmbeddedData) {
        result.inlineBytes.assign(icb.descriptors.begin(),
                                  icb.descriptors.begin() + static_cast<std::ptrdiff_t>(length));
        return result;
    }
    std::uint64_t mapped = 0;
    std::uint64_t descriptors = 0;
    bool partial = false;
    std::uint64_t blocks = 0;
    // Bounds the blocks mapped for one file, so descriptors that name the same blocks repeatedly
    // cannot make the walk endless. Small images still get the fixed minimum.
    const std::uint64_t budget = std::max(kMinPayloadBlockBudget, blockCount_);
    bool beyondImage = false;
    bool unallocated = false;
    bool unchecked = false;
    walkAllocationDescriptors(icb.descriptors, icb.descriptorType, reference, [&](const Extent& extent) {
        // Extents past the information length are ignored, and this test runs first, so they
        // cannot trip the partial-extent check either.
        if (mapped >= length) return false;
        ++descriptors;
        if (partial) throw ToolError("UDF allocation descriptors continue after a partial extent");
        // Only the last extent in use may end inside a block, because the next one would otherwise
        // begin at an unaligned file offset.
        if (extent.length % blockSize_ != 0) partial = true;
        // Clips the extent to the file: for 5000 bytes in a 6144-byte extent of 2048-byte blocks,
        // the pieces are 2048, 2048 and 904.
        const std::uint64_t used = std::min<std::uint64_t>(extent.length, length - mapped);
        // Types 1 and 2 arrive here as extents without recorded data and read as zeros; type 3 is
        // followed by the walk and never reaches this step. Holes cost no block budget.
        if (extent.type != 0) {
            fs::appendNonEmptySegment(result.segments, {0, mapped, used, true, false, nullptr});
            mapped += used;
            return true;
        }
        for (std::uint64_t done = 0, i = 0; done < used; ++i) {
            if (++blocks > budget) throw ToolError("UDF payload block limit exceeded");
            core::throwIfCancelledAtInterval("mapping UDF file");
            // Checked in 64 bits before the cast, which would otherwise wrap to a low block
            // number.
            if (extent.position + i > 0xFFFFFFFF) throw ToolError("UDF payload extent overflow");
            const UdfAddress address =
                translate(extent.partitionReference, static_cast<std::uint32_t>(extent.position + i));
            const std::uint64_t piece = std::min<std::uint64_t>(used - done, blockSize_);
            fs::LayoutSegment segment{0, mapped + done, piece, false, false, nullptr};
            // The image bound is tested first, so isFree is asked only about blocks inside the
            // image. A missing piece keeps image offset 0, which has no meaning.
            if (address.physical >= blockCount_) {
                segment.missing = true;
                beyondImage = true;
            } else if (isFree(address)) {
                segment.missing = true;
                unallocated = true;
            } else {
                segment.imageOffset = volume_.imageOffset(address.physical * blockSize_);
                unchecked = true;
            }
            fs::appendNonEmptySegment(result.segments, segment);
            done += piece;
        }
        mapped += used;
        return true;
    });
    if (mapped < length) {
        // With no descriptor at all the whole file is one gap and the state is set here, bypassing
        // settleLayoutState.
        if (descriptors == 0) {
            result.gaps.push_back({0, length});
            result.state = fs::kLayoutMetadataOnly;
            result.detail = "UDF file entry has no allocation descriptors";
            return result;
        }
        // The uncovered tail is marked missing, not sparse, so it is reported as a gap instead of
        // passing for zeros.
        fs::appendNonEmptySegment(result.segments, {0, mapped, length - mapped, false, true, nullptr});
        result.detail = "UDF allocation descriptors cover less than the file's information length";
    }
    for (const fs::LayoutSegment& segment : result.segments) {
        if (segment.missing) {
            // A missing segment that starts where the last gap ends extends that gap. Holes add
            // none, as their zeros are the file's content.
            if (!result.gaps.empty() && result.gaps.back().offset + result.gaps.back().length == segment.fileOffset) {
                result.gaps.back().length += segment.length;
            } else {
                result.gaps.push_back({segment.fileOffset, segment.length});
            }
        } else if (!segment.sparse) {
            fs::addSegmentGaps(volume_.image(), segment, result);
        }
    }
    // Only one detail is kept: short descriptors come first, then data beyond the image, then
    // unallocated blocks, then the unclean volume. The last matters only if some block was
    // actually placed in the image.
    if (result.detail.empty()) {
        if (beyondImage) {
            result.detail = "UDF data lies beyond the end of the image";
        } else if (unallocated) {
            result.detail = "UDF data references unallocated blocks";
        } else if (!closed_ && unchecked) {
            result.detail = "UDF volume was not closed cleanly; its space bitmap was not consulted";
        }
    }
    fs::settleLayoutState(result, length);
    return result;
}

// Loads a partition's bitmap on first use and remembers the outcome, good or bad. Null means there
// is no bitmap, loading failed, or loading is still under way; the last case stops a load that
// asks for its own bitmap from recursing.
const std::vector<std::uint8_t>* UdfReader::spaceBitmap(std::uint16_t partitionNumber) {
    if (const auto loaded = bitmaps_.find(partitionNumber); loaded != bitmaps_.end()) return &loaded->second;
    if (noBitmap_.contains(partitionNumber) || loadingBitmap_.contains(partitionNumber)) return nullptr;
    loadingBitmap_.insert(partitionNumber);
    try {
        std::vector<std::uint8_t> bitmap;
        if (loadBitmap(partitionNumber, bitmap)) {
            // Counted only after success; loadBitmap tests this running total, so the size limit
            // covers all partitions together.
            bitmapBytes_ += bitmap.size();
            loadingBitmap_.erase(partitionNumber);
            return &(bitmaps_[partitionNumber] = std::move(bitmap));
        }
        // An empty text means the partition has no bitmap or table; a failure stores its message
        // instead. allocatedRanges tells the two apart by this.
        noBitmap_[partitionNumber] = "";
    } catch (const CancelledError&) {
        // Cancellation is not remembered as a failure, so a later call loads the bitmap afresh.
        loadingBitmap_.erase(partitionNumber);
        throw;
    } catch (const ToolError& e) {
        noBitmap_[partitionNumber] = e.what();
    }
    loadingBitmap_.erase(partitionNumber);
    return nullptr;
}

// Produces one bit per partition block, set when free, from either the recorded bitmap or the
// table of unallocated extents. The bitmap is preferred when both exist; false means neither does.
bool UdfReader::loadBitmap(std::uint16_t partitionNumber, std::vector<std::uint8_t>& bitmap) {
    const UdfPartition& p = partition(partitionNumber);
    if (p.bitmap.length == 0 && p.table.length == 0) return false;
    // Rounds up to whole bytes: 1001 blocks need 126.
    const std::uint64_t bytes = (std::uint64_t{p.length} + 7) / 8;
    if (p.length > kMaxBitmapPartitionBlocks || bytes + bitmapBytes_ > kMaxBitmapBytes) {
        throw ToolError("UDF space bitmap exceeds the 64 MiB reader limit");
    }
    if (p.bitmap.length != 0) {
        const std::vector<std::uint8_t> d =
            readSpaceDescriptorExtent(partitionNumber, p.bitmap, blockSize_ + kMaxBitmapBytes);
        if (checkUdfTag(d, p.bitmap.position, "space bitmap") != kTagSpaceBitmap) {
            throw ToolError("UDF space bitmap has the wrong tag");
        }
        // The size test comes first, so the subtraction in the last test cannot wrap. The recorded
        // bitmap may be larger than the partition needs; only the needed bytes are copied.
        if (d.size() < kBitmapHeader || core::loadLe32(d.data() + 16) < p.length ||
            core::loadLe32(d.data() + 20) < bytes || d.size() - kBitmapHeader < core::loadLe32(d.data() + 20)) {
            throw ToolError("UDF space bitmap does not cover its partition");
        }
        bitmap.assign(d.begin() + kBitmapHeader, d.begin() + kBitmapHeader + static_cast<std::ptrdiff_t>(bytes));
        return true;
    }
    const std::vector<std::uint8_t> d = readSpaceDescriptorExtent(partitionNumber, p.table, kMaxUnallocatedEntryBytes);
    if (d.size() < kUnallocatedHeader) throw ToolError("short UDF unallocated space entry");
    if (checkUdfTag(d, p.table.position, "unallocated space entry") != kTagUnallocatedSpace) {
        throw ToolError("UDF unallocated space entry has the wrong tag");
    }
    // The low three bits select the descriptor form, which the walk below needs to know the
    // descriptor size.
    const std::uint8_t type = core::loadLe16(d.data() + 34) & 7;
    const std::uint32_t length = core::loadLe32(d.data() + 36);
    if (type > kLongDescriptors || length > d.size() - kUnallocatedHeader) {
        throw ToolError("invalid UDF unallocated space entry");
    }
    // Starts with every block allocated; the walk then sets the bits of the extents listed as
    // unallocated.
    bitmap.assign(bytes, 0);
    // Short descriptors carry no partition reference, so the walk is given this one for them.
    const std::uint16_t host = hostMap(partitionNumber, "UDF partition has no map");
    walkAllocationDescriptors({d.data() + kUnallocatedHeader, length}, type, host, [&](const Extent& extent) {
        // The reference is checked against the map count before it indexes maps_. An extent must
        // consist of whole blocks, or the division below would drop its tail.
        if (extent.length % blockSize_ != 0 || extent.partitionReference >= maps_.size() ||
            maps_[extent.partitionReference].partition != partitionNumber) {
            throw ToolError("invalid UDF unallocated space extent");
        }
        const std::uint32_t count = extent.length / blockSize_;
        // Subtracting avoids overflow in position + count. In a partition of 1000 blocks, position
        // 990 with 10 blocks passes and with 11 fails.
        if (extent.position >= p.length || count > p.length - extent.position) {
            throw ToolError("UDF unallocated space extent outside its partition");
        }
        for (std::uint64_t k = extent.position; k < std::uint64_t{extent.position} + count; ++k) {
            bitmap[k / 8] = static_cast<std::uint8_t>(bitmap[k / 8] | 1u << (k % 8));
        }
        return true;
    });
    return true;
}

std::vector<std::uint8_t> UdfReader::readSpaceDescriptorExtent(std::uint16_t partitionNumber, const SpaceExtent& extent,
                                                               std::uint64_t limit) {
    if (extent.type != 0 || extent.length == 0 || extent.length > limit)
        throw ToolError("invalid UDF space descriptor extent");
    const UdfPartition& p = partition(partitionNumber);
    // Whole blocks are read and the surplus is cut off at the end: 5000 bytes take three blocks of
    // 2048.
    const std::uint64_t blocks = (std::uint64_t{extent.length} + blockSize_ - 1) / blockSize_;
    if (extent.position >= p.length || blocks > p.length - extent.position) {
        throw ToolError("UDF space descriptor outside its partition");
    }
    const std::uint16_t host = hostMap(partitionNumber, "UDF partition has no map");
    std::vector<std::uint8_t> bytes;
    bytes.reserve(blocks * blockSize_);
    for (std::uint64_t i = 0; i < blocks; ++i) {
        if (i % 256 == 0) core::throwIfCancelled("reading UDF allocation");
        // Each block is translated separately, because consecutive partition blocks need not be
        // consecutive in the image.
        const std::vector<std::uint8_t> block =
            readBlock(translate(host, static_cast<std::uint32_t>(extent.position + i)).physical);
        bytes.insert(bytes.end(), block.begin(), block.end());
    }
    bytes.resize(extent.length);
    return bytes;
}

// Collects the volume structures outside the partitions, then every partition block not marked
// free. Without a usable bitmap it throws, since no block could then be ruled out.
std::vector<sources::BadRegion> UdfReader::allocatedRanges() {
    std::vector<sources::BadRegion> ranges;
    const auto take = [&](std::uint64_t first, std::uint64_t count) {
        // Clips to the image and drops empty runs, so callers may pass sizes straight from
        // descriptors and flush a run that never began.
        if (first >= blockCount_) return;
        count = std::min(count, blockCount_ - first);
        if (count != 0) ranges.push_back({volume_.imageOffset(first * blockSize_), count * blockSize_});
    };
    take(0, (recognitionEnd_ + blockSize_ - 1) / blockSize_);
    for (const auto* extents : {&descriptorExtents_, &integrityExtents_}) {
        for (const DescriptorExtent& e : *extents)
            take(e.location, (std::uint64_t{e.length} + blockSize_ - 1) / blockSize_);
    }
    // UDF anchor positions: block 256, 256 blocks before the last, and the last. An image of 1000
    // blocks gives 256, 743 and 999.
    if (blockCount_ > 256) take(256, 1);
    if (blockCount_ > 257) take(blockCount_ - 257, 1);
    take(blockCount_ - 1, 1);
    for (const MapEntry& map : maps_) {
        for (const std::uint32_t table : map.sparingTables)
            take(table, (map.sparingTableSize + blockSize_ - 1) / blockSize_);
    }
    std::set<std::uint16_t> swept;
    for (const MapEntry& map : maps_) {
        // Several maps may share a partition, which is swept once. The metadata test must come
        // first, or such a map would claim the number and keep the partition's other map from
        // being swept.
        if (map.kind == MapKind::metadata || !swept.insert(map.partition).second) continue;
        const UdfPartition& p = partition(map.partition);
        const std::vector<std::uint8_t>* bitmap = spaceBitmap(map.partition);
        if (bitmap == nullptr) {
            const std::string& failure = noBitmap_[map.partition];
            throw ToolError((failure.empty() ? "UDF partition has neither a space bitmap nor an unallocated space table"
                                             : failure) +
                            "; using the full sweep");
        }
        // The inner minimum keeps the subtraction from wrapping when the partition starts beyond
        // the image. With 1000 image blocks, start 300 and length 900, the sweep covers 700.
        const std::uint64_t end =
            std::min<std::uint64_t>(p.length, blockCount_ - std::min<std::uint64_t>(p.start, blockCount_));
        std::uint64_t runStart = 0;
        std::uint64_t runLength = 0;
        for (std::uint64_t i = 0; i < end; ++i) {
            if (i % 4096 == 0) core::throwIfCancelled("reading UDF allocation");
            if (bitSet(*bitmap, i)) {
                take(runStart, runLength);
                runLength = 0;
                continue;
            }
            std::uint64_t physical = std::uint64_t{p.start} + i;
            if (map.kind == MapKind::sparable) {
                // Sparing moves whole packets. With a packet length of 32, block 70 is offset 6 in
                // packet 64; if that packet is spared to 5000, the block lies at 5006.
                const auto spared = map.sparing.find(static_cast<std::uint32_t>(i - i % map.packetLength));
                if (spared != map.sparing.end()) physical = std::uint64_t{spared->second} + i % map.packetLength;
            }
            // A run grows only while blocks touch physically, so a spared packet closes it and
            // starts another.
            if (runLength != 0 && runStart + runLength == physical) {
                ++runLength;
                continue;
            }
            take(runStart, runLength);
            runStart = physical;
            runLength = 1;
        }
        // The loop flushes a run only at a free block or a jump, so the last one is still open
        // here.
        take(runStart, runLength);
    }
    // The ranges were gathered in no order and may overlap.
    return image::mergeAllocatedRanges(std::move(ranges));
}

}  // namespace ovl::fs::udf
