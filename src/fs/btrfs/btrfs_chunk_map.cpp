/*
 * Turns Btrfs chunk items into a lookup from logical addresses to device offsets. Each item is
 * checked against the device as it is parsed, then collected in a map ordered by logical start,
 * which weeds out repeats. Settling copies that map into a sorted vector, and lookups search only
 * this vector, so a chunk added later stays invisible until the next settling.
 */
#include "fs/btrfs/btrfs_chunk_map.h"

#include <algorithm>

#include "base/tool_error.h"
#include "core/byte_order.h"

namespace ovl::fs::btrfs {
namespace {

constexpr std::uint64_t kFirstChunkObject = 256;
constexpr std::uint64_t kStripedProfiles = 0x8 | 0x40 | 0x80 | 0x100;

}  // namespace

BtrfsChunk parseChunkItem(const Key& key, const std::uint8_t* item, std::size_t length, const BtrfsDevice& device) {
    if (key.objectId != kFirstChunkObject || key.type != kChunkItem) {
        throw ToolError("Btrfs chunk array holds a non-chunk item");
    }
    if (length < kChunkItemFixedBytes) throw ToolError("short Btrfs chunk item");
    BtrfsChunk chunk;
    chunk.logicalStart = key.offset;
    chunk.length = core::loadLe64(item);
    chunk.typeBits = core::loadLe64(item + 24);
    if ((chunk.typeBits & kStripedProfiles) != 0) {
        throw ToolError(
            "striped Btrfs profiles (RAID0, RAID10, RAID5, RAID6) span several devices and are not readable from "
            "one image");
    }
    if ((chunk.typeBits & kChunkAnyKind) == 0) throw ToolError("Btrfs chunk has no data, system or metadata type");
    // The last test refuses a range that wraps past 64 bits, so the sums of start and length taken
    // when settling cannot overflow.
    if (chunk.length == 0 || chunk.length % device.sectorSize != 0 || chunk.logicalStart % device.sectorSize != 0 ||
        chunk.logicalStart + chunk.length < chunk.logicalStart) {
        throw ToolError("invalid Btrfs chunk geometry");
    }
    const std::uint16_t stripes = core::loadLe16(item + 44);
    // The item must be long enough for every stripe it claims before the loop reads them: two
    // stripes need 48 + 2 * 32 = 112 bytes.
    if (stripes == 0 || stripes > kMaxStripes || length < kChunkItemFixedBytes + kStripeBytes * stripes) {
        throw ToolError("invalid Btrfs chunk stripe count");
    }
    for (std::uint16_t i = 0; i < stripes; ++i) {
        const std::uint8_t* stripe = item + kChunkItemFixedBytes + kStripeBytes * i;
        if (core::loadLe64(stripe) != device.id)
            throw ToolError("multi-device Btrfs is not readable from one disk image");
        const std::uint64_t offset = core::loadLe64(stripe + 8);
        // Testing the offset against the device size first keeps the subtraction from wrapping.
        if (offset % device.sectorSize != 0 || offset > device.size || chunk.length > device.size - offset) {
            throw ToolError("Btrfs chunk stripe lies outside the device");
        }
        chunk.stripeOffsets.push_back(offset);
    }
    return chunk;
}

void BtrfsChunkMap::insert(const BtrfsChunk& chunk) {
    if (building_.size() >= kMaxChunks) throw ToolError("Btrfs chunk count exceeds the reader's 65,536 limit");
    // The same chunk may arrive from both the superblock array and the chunk tree, so an equal
    // repeat is accepted and only a differing one is an error.
    const auto [found, added] = building_.emplace(chunk.logicalStart, chunk);
    if (!added && !(found->second == chunk)) {
        throw ToolError("Btrfs chunk tree disagrees with the superblock chunk array");
    }
}

void BtrfsChunkMap::settle() {
    chunks_.clear();
    for (const auto& [start, chunk] : building_) {
        // The chunks come in order of their start, so comparing with the one before finds any
        // overlap.
        if (!chunks_.empty() && start < chunks_.back().logicalStart + chunks_.back().length) {
            throw ToolError("Btrfs chunks overlap");
        }
        chunks_.push_back(chunk);
    }
}

const BtrfsChunk& BtrfsChunkMap::map(std::uint64_t address, std::uint64_t length, std::uint64_t kinds,
                                     const std::string& what) const {
    // Finds the first chunk starting after the address, so the one before it is the only
    // candidate. With chunks at 4096 and 16384, address 8192 stops at the second and the first is
    // checked.
    const auto after = std::upper_bound(chunks_.begin(), chunks_.end(), address,
                                        [](std::uint64_t a, const BtrfsChunk& c) { return a < c.logicalStart; });
    if (after == chunks_.begin()) throw ToolError("Btrfs " + what + " address is not mapped by any chunk");
    const BtrfsChunk& chunk = *std::prev(after);
    const std::uint64_t within = address - chunk.logicalStart;
    // The range must fit in one chunk; a request running on into an adjacent chunk is refused.
    if (within > chunk.length || length > chunk.length - within) {
        throw ToolError("Btrfs " + what + " address is not mapped by any chunk");
    }
    if ((chunk.typeBits & kinds) == 0) throw ToolError("Btrfs " + what + " lies in a chunk of the wrong kind");
    return chunk;
}

}  // namespace ovl::fs::btrfs
