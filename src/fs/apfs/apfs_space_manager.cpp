// The APFS space manager: which blocks of the container are in use, from the chunk-info blocks
// and bitmaps that the chosen checkpoint's space manager names.
#include <algorithm>

#include "base/tool_error.h"
#include "core/byte_order.h"
#include "core/control.h"
#include "fs/apfs/apfs_checksum.h"
#include "fs/apfs/apfs_reader.h"
#include "image/allocated_ranges.h"

namespace ovl::fs::apfs {
namespace {

constexpr std::size_t kMapEntriesStart = 40;
constexpr std::size_t kMapEntryBytes = 40;
constexpr std::size_t kChunkEntriesStart = 40;
constexpr std::size_t kChunkEntryBytes = 32;
constexpr std::size_t kAddressEntriesStart = 40;
constexpr std::uint32_t kAddressTableMinimum = 32;
const char* const kUnreadablePrefix =
    "APFS allocation map is unreadable for part of this file, so those blocks were not checked: ";

// Rounds up without forming a + b - 1, which could overflow; 100000 blocks in chunks of 32768 give
// 3 + 1 = 4 chunks.
std::uint64_t divideUp(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

struct BlockRange {
    std::uint64_t start = 0;
    std::uint64_t count = 0;
};

// Appends a range of a list built in ascending order of start, joining it to the last range when
// they overlap or touch.
void appendRange(std::vector<BlockRange>& list, BlockRange range) {
    // Taking the larger end keeps a contained range from shortening the last one: {10,5} then
    // {15,3} becomes {10,8}, while {10,5} then {11,2} stays {10,5}.
    if (!list.empty() && range.start <= list.back().start + list.back().count) {
        list.back().count = std::max(list.back().count, range.start + range.count - list.back().start);
        return;
    }
    if (list.size() >= image::kMaxAllocatedRanges) throw ToolError("APFS allocation map exceeds the range limit");
    list.push_back(range);
}

}  // namespace

// Keeps the outcome of the first finished load: later calls return at once or throw the stored
// reason again. The geometry fields are usable only after this has succeeded.
void ApfsReader::loadSpaceManager() {
    if (spaceManagerTried_) {
        if (!spaceManagerReady_) throw ToolError(spaceManagerError_);
        return;
    }
    spaceManagerTried_ = true;
    addressTable_.clear();
    try {
        loadSpaceManagerOnce();
    } catch (const CancelledError&) {
        // A cancelled load says nothing about the container, so the next call may try again.
        spaceManagerTried_ = false;
        throw;
    } catch (const ToolError& e) {
        spaceManagerError_ = e.what();
        throw;
    }
    spaceManagerReady_ = true;
}

// Finds the space manager through the checkpoint maps, checks it as a whole, then fills the
// geometry and address table that readChunkInfo divides and indexes by. Fields are set before they
// are checked, so they count only once spaceManagerReady_ is true.
void ApfsReader::loadSpaceManagerOnce() {
    if (usedBlockZero_) throw ToolError("APFS checkpoint area did not validate; the allocation map is unavailable");
    const std::uint64_t id = core::loadLe64(superblock_.data() + 152);
    bool found = false;
    std::uint64_t address = 0;
    std::uint64_t size = 0;
    for (const std::uint64_t mapAddress : checkpointMaps_) {
        const Block map = readObject(mapAddress, kTypeCheckpointMap, mapAddress);
        const std::uint32_t count = core::loadLe32(map->data() + 36);
        // Keeps the entry loop inside the block: a 4096-byte block holds at most (4096 - 40) / 40
        // = 101 entries.
        if (count > (blockSize_ - kMapEntriesStart) / kMapEntryBytes) {
            throw ToolError("APFS checkpoint map entry count exceeds its block");
        }
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::uint8_t* e = map->data() + kMapEntriesStart + std::size_t{i} * kMapEntryBytes;
            if (core::loadLe16(e) != kTypeSpaceManager || core::loadLe64(e + 24) != id) continue;
            // The scan goes on after a match so that a second mapping is refused instead of
            // ignored.
            if (found) throw ToolError("APFS checkpoint maps the space manager twice");
            found = true;
            size = core::loadLe32(e + 8);
            address = core::loadLe64(e + 32);
        }
    }
    if (!found) throw ToolError("APFS checkpoint does not map the space manager");
    const std::uint64_t blocks = size / blockSize_;
    // The order matters: once the address is known to lie inside the data area, subtracting it
    // from the area's end cannot wrap. The size cap also limits how much readBlocks is asked for.
    if (size == 0 || size % blockSize_ != 0 || size > kMaxSpaceManagerBytes || address < dataFirst_ ||
        address - dataFirst_ >= dataBlocks_ || dataFirst_ + dataBlocks_ - address < blocks) {
        throw ToolError("APFS space manager lies outside the checkpoint data area");
    }
    // Read directly and not through readObject, which handles a single block, since the checksum
    // here covers all of the object's blocks.
    const std::vector<std::uint8_t> object = readBlocks(address, blocks);
    const std::uint8_t* s = object.data();
    if (!verifyFletcher64(s, object.size())) throw ToolError("APFS space manager checksum mismatch");
    if (core::loadLe16(s + 24) != kTypeSpaceManager || core::loadLe64(s + 8) != id) {
        throw ToolError("APFS space manager object is not what the checkpoint names");
    }
    blocksPerChunk_ = core::loadLe32(s + 36);
    chunksPerInfoBlock_ = core::loadLe32(s + 40);
    infoBlocksPerAddressBlock_ = core::loadLe32(s + 44);
    // One bitmap block has to describe exactly one chunk, hence 8 blocks per byte of block size:
    // 32768 for 4096-byte blocks. There the entry limits are (4096 - 40) / 32 = 126 and (4096 -
    // 40) / 8 = 507. The lower bounds of 1 prevent division by zero below and in readChunkInfo.
    if (core::loadLe32(s + 32) != blockSize_ || blocksPerChunk_ != std::uint64_t{8} * blockSize_ ||
        chunksPerInfoBlock_ < 1 || chunksPerInfoBlock_ > (blockSize_ - kChunkEntriesStart) / kChunkEntryBytes ||
        infoBlocksPerAddressBlock_ < 1 || infoBlocksPerAddressBlock_ > (blockSize_ - kAddressEntriesStart) / 8) {
        throw ToolError("APFS space manager geometry is invalid");
    }
    chunkCount_ = core::loadLe64(s + 56);
    infoBlockCount_ = core::loadLe32(s + 64);
    if (core::loadLe64(s + 48) != blockCount_ || chunkCount_ != divideUp(blockCount_, blocksPerChunk_) ||
        chunkCount_ > kMaxChunks || infoBlockCount_ != divideUp(chunkCount_, chunksPerInfoBlock_) ||
        infoBlockCount_ > kMaxChunkInfoBlocks) {
        throw ToolError("APFS space manager chunk counts disagree with the container");
    }
    if (core::loadLe64(s + 96) != 0) throw ToolError("APFS Fusion tier-2 allocation is not supported");
    const std::uint32_t addressBlocks = core::loadLe32(s + 68);
    // With address blocks, the table read below lists blocks that in turn list the chunk-info
    // blocks; without them it lists the chunk-info blocks directly.
    usesAddressBlocks_ = addressBlocks != 0;
    if (usesAddressBlocks_ && addressBlocks != divideUp(infoBlockCount_, infoBlocksPerAddressBlock_)) {
        throw ToolError("APFS space manager address block count is invalid");
    }
    const std::uint64_t tableOffset = core::loadLe32(s + 80);
    const std::uint64_t entries = usesAddressBlocks_ ? addressBlocks : infoBlockCount_;
    if (tableOffset < kAddressTableMinimum || tableOffset > object.size() ||
        (object.size() - tableOffset) / 8 < entries) {
        throw ToolError("APFS space manager address table is outside its object");
    }
    for (std::uint64_t i = 0; i < entries; ++i) {
        const std::uint64_t entry = core::loadLe64(s + tableOffset + 8 * i);
        if (entry >= blockCount_) throw ToolError("APFS space manager address outside the container");
        addressTable_.push_back(entry);
    }
}

// Turns a failed load into false for callers that can do without the map.
bool ApfsReader::hasAllocationMap() {
    if (!spaceManagerTried_) {
        try {
            loadSpaceManager();
        } catch (const ToolError&) {
            // The map is simply unavailable; allocatedRanges repeats the reason.
        }
    }
    return spaceManagerReady_;
}

// Splits the chunk number into a table index and an entry per level. With 126 chunks per info
// block and 507 info blocks per address block, chunk 70000 is entry 70 of info block 555, which is
// entry 48 of address block 1.
ApfsChunkInfo ApfsReader::readChunkInfo(std::uint64_t chunk) {
    if (chunk >= chunkCount_) throw ToolError("APFS block lies outside the allocation map");
    const std::uint64_t info = chunk / chunksPerInfoBlock_;
    std::uint64_t infoAddress = 0;
    if (usesAddressBlocks_) {
        const std::uint64_t a = info / infoBlocksPerAddressBlock_;
        if (a >= addressTable_.size()) throw ToolError("APFS chunk address block index is out of range");
        const Block block = readObject(addressTable_[a], kTypeChunkAddresses, addressTable_[a]);
        const std::uint64_t within = info % infoBlocksPerAddressBlock_;
        const std::uint32_t count = core::loadLe32(block->data() + 36);
        // The block records its own index, so one of the right type reached through the wrong slot
        // is still refused.
        if (core::loadLe32(block->data() + 32) != a || count > infoBlocksPerAddressBlock_ || within >= count) {
            throw ToolError("APFS chunk address block is inconsistent");
        }
        infoAddress = core::loadLe64(block->data() + kAddressEntriesStart + 8 * within);
    } else {
        if (info >= addressTable_.size()) throw ToolError("APFS chunk info block index is out of range");
        infoAddress = addressTable_[info];
    }
    const Block block = readObject(infoAddress, kTypeChunkInfo, infoAddress);
    const std::uint64_t e = chunk % chunksPerInfoBlock_;
    const std::uint32_t count = core::loadLe32(block->data() + 36);
    if (core::loadLe32(block->data() + 32) != info || count > chunksPerInfoBlock_ || e >= count) {
        throw ToolError("APFS chunk info block is inconsistent");
    }
    const std::uint8_t* p = block->data() + kChunkEntriesStart + e * kChunkEntryBytes;
    const ApfsChunkInfo result{core::loadLe64(p + 8), core::loadLe64(p + 24), core::loadLe32(p + 16),
                               core::loadLe32(p + 20)};
    const std::uint64_t first = chunk * blocksPerChunk_;
    // The last chunk may be short: of 100000 blocks, with 32768 per chunk, chunk 3 starts at 98304
    // and has 1696. A bitmap address of 0 stands for an entirely free chunk, so it is accepted
    // only when the free count equals the block count.
    if (result.firstBlock != first ||
        result.blockCount != std::min<std::uint64_t>(blocksPerChunk_, blockCount_ - first) ||
        result.freeCount > result.blockCount || result.bitmapAddress >= blockCount_ ||
        (result.bitmapAddress == 0 && result.freeCount != result.blockCount)) {
        throw ToolError("APFS chunk info disagrees with the container");
    }
    return result;
}

// Bitmaps are bare bits without an object header, so they bypass readObject with its checksum and
// type checks and have a cache of their own.
Block ApfsReader::readBitmapBlock(std::uint64_t address) {
    if (const Block* found = bitmaps_.find(address)) return *found;
    Block block = std::make_shared<const std::vector<std::uint8_t>>(readBlocks(address, 1));
    bitmaps_.insert(address, block);
    return block;
}

bool ApfsReader::isBlockFree(std::uint64_t block, std::set<std::uint64_t>& failedChunks, fs::FileLayout& layout) {
    if (!hasAllocationMap()) return false;
    const std::uint64_t chunk = block / blocksPerChunk_;
    if (failedChunks.count(chunk) != 0) return false;
    try {
        const ApfsChunkInfo info = readChunkInfo(chunk);
        if (info.bitmapAddress == 0) return true;
        const std::uint64_t bit = block % blocksPerChunk_;
        // A set bit means in use. With 32768 blocks per chunk, block 40003 is bit 7235 of chunk 1,
        // which is bit 3 of byte 904.
        return ((*readBitmapBlock(info.bitmapAddress))[bit / 8] >> (bit % 8) & 1) == 0;
    } catch (const ToolError& e) {
        failedChunks.insert(chunk);
        if (layout.detail.empty()) layout.detail = kUnreadablePrefix + std::string(e.what());
        return false;
    }
}

// Unlike in isBlockFree, one unreadable chunk fails the whole call, so no partial map is returned.
std::vector<sources::BadRegion> ApfsReader::allocatedRanges() {
    loadSpaceManager();
    std::vector<BlockRange> bitmapRanges;
    for (std::uint64_t c = 0; c < chunkCount_; ++c) {
        core::throwIfCancelledAtInterval("reading APFS allocation");
        const ApfsChunkInfo info = readChunkInfo(c);
        if (info.bitmapAddress == 0) continue;
        const Block bitmap = readBitmapBlock(info.bitmapAddress);
        std::uint64_t set = 0;
        std::uint64_t runStart = 0;
        bool inRun = false;
        // Runs one step past the last block so that a run reaching the chunk's end is closed; the
        // bound is tested before the bitmap is indexed, so that extra step reads nothing.
        for (std::uint64_t j = 0; j <= info.blockCount; ++j) {
            const bool bit = j < info.blockCount && (((*bitmap)[j / 8] >> (j % 8)) & 1) != 0;
            if (bit) {
                ++set;
                if (!inRun) runStart = j;
                inRun = true;
            } else if (inRun) {
                appendRange(bitmapRanges, {info.firstBlock + runStart, j - runStart});
                inRun = false;
            }
        }
        if (set + info.freeCount != info.blockCount) throw ToolError("APFS chunk bitmap disagrees with its free count");
    }
    // Block 0 and the two checkpoint areas are reported as used whatever the bitmaps say.
    std::vector<BlockRange> fixed{{0, 1}, {descriptorFirst_, descriptorBlocks_}, {dataFirst_, dataBlocks_}};
    std::stable_sort(fixed.begin(), fixed.end(),
                     [](const BlockRange& a, const BlockRange& b) { return a.start < b.start; });
    std::vector<BlockRange> merged;
    std::size_t i = 0;
    std::size_t k = 0;
    // Merges two sorted lists, as appendRange needs ascending starts. Bitmap ranges {0,3}, {20,5}
    // with fixed ranges {0,1}, {1,8}, {9,4} give {0,13}, {20,5}.
    while (i < bitmapRanges.size() || k < fixed.size()) {
        if (k == fixed.size() || (i < bitmapRanges.size() && bitmapRanges[i].start <= fixed[k].start)) {
            appendRange(merged, bitmapRanges[i++]);
        } else {
            appendRange(merged, fixed[k++]);
        }
    }
    std::vector<sources::BadRegion> result;
    for (const BlockRange& r : merged) {
        // Block numbers become bytes here, and offsets in the volume become offsets in the image.
        image::addAllocatedRange(result, volume_.imageOffset(r.start * blockSize_), r.count * blockSize_);
    }
    return result;
}

}  // namespace ovl::fs::apfs
