/*
 * Reads an ext volume by going from superblock to group descriptor, bitmap, inode and finally
 * block runs, checking each stage before the next depends on it. The constructor parses the
 * superblock and loads the root inode, so the other methods can rely on the geometry. Both list
 * and layout start from the inode number in an entry's identity and map the inode's blocks with
 * mapFileLayout; list then passes directory blocks to ExtDirectoryListing. Descriptors, bitmaps
 * and inodes are cached in shared members, and allocatedRanges needs only the block bitmaps.
 */
#include "fs/ext/ext_reader.h"

#include <algorithm>
#include <utility>

#include "base/tool_error.h"
#include "core/byte_order.h"
#include "core/control.h"
#include "core/crc16.h"
#include "core/crc32c.h"
#include "fs/ext/ext_directory.h"
#include "fs/filesystem_registry.h"
#include "fs/layout_state.h"
#include "fs/segment_append.h"
#include "image/allocated_ranges.h"

namespace ovl::fs::ext {
namespace {

constexpr std::uint32_t kRootInode = 2;
constexpr std::uint16_t kInodeBitmapUninitialized = 0x1;
constexpr std::uint16_t kBlockBitmapUninitialized = 0x2;
constexpr std::size_t kDescriptorChecksumOffset = 30;
// These locate the low 32-bit halves; in 64-byte descriptors the high halves sit 32 bytes further
// on, at 32, 36 and 40.
constexpr std::size_t kBlockBitmapField = 0;
constexpr std::size_t kInodeBitmapField = 4;
constexpr std::size_t kInodeTableField = 8;
constexpr std::size_t kFlagsField = 18;

// Bits count from the least significant end: n = 10 is bit 2 of byte 1. There is no bounds check,
// so n must lie within the bitmap.
bool bitSet(const std::vector<std::uint8_t>& bitmap, std::uint64_t n) { return (bitmap[n / 8] >> (n % 8)) & 1; }

}  // namespace

std::string probeExt(const fs::VolumeSource& volume) {
    // The length test comes first so that the read stays inside the volume. Only the magic number
    // is compared; full validation waits for the constructor.
    if (volume.length() < kSuperblockOffset + kSuperblockBytes) return {};
    const std::vector<std::uint8_t> bytes = volume.read(kSuperblockOffset, 512);
    return core::loadLe16(bytes.data() + 56) == 0xEF53 ? "ext2/3/4" : "";
}

std::unique_ptr<fs::FilesystemReader> createExtReader(image::ImageSource& image, volumes::ImageVolume volume) {
    return std::make_unique<ExtReader>(image, std::move(volume));
}

fs::FilesystemDriver extDriver() { return {{"ext2/3/4"}, kOutsideVolume, probeExt, createExtReader, true}; }

ExtReader::ExtReader(image::ImageSource& image, volumes::ImageVolume volume) : volume_(image, volume, kOutsideVolume) {
    // sb_ has to be filled before readInode, which takes all its geometry from it.
    sb_ = parseExtSuperblock(volume_.read(kSuperblockOffset, kSuperblockBytes), volume_.length());
    if (!readInode(kRootInode).directory) throw ToolError("ext root inode is not a directory");
}

std::string ExtReader::filesystemName() { return sb_.variantName; }

// Describes the most recent successful list call, which refills lastNotedNames_.
std::string ExtReader::browseNote() {
    return fs::namesNote("Listed under another name than the one stored: ", lastNotedNames_);
}

std::uint64_t ExtReader::descriptorBlock(const std::vector<std::uint8_t>& descriptor, std::size_t offset) const {
    std::uint64_t block = core::loadLe32(descriptor.data() + offset);
    if (sb_.descriptorSize >= 64) block |= std::uint64_t{core::loadLe32(descriptor.data() + offset + 32)} << 32;
    return block;
}

const std::vector<std::uint8_t>& ExtReader::readGroupDescriptor(std::uint32_t group) {
    if (const auto found = descriptors_.find(group); found != descriptors_.end()) return found->second;
    if (group >= sb_.groupCount) throw ToolError("invalid ext block group");
    // The descriptor table starts in the block after the superblock's. With 4096-byte blocks,
    // firstDataBlock 0 and 64-byte descriptors, group 3 is at 4096 + 192 = 4288; with 1024-byte
    // blocks and firstDataBlock 1 the table starts at 2048.
    const std::uint64_t position =
        (std::uint64_t{sb_.firstDataBlock} + 1) * sb_.blockSize + std::uint64_t{group} * sb_.descriptorSize;
    std::vector<std::uint8_t> d = volume_.read(position, sb_.descriptorSize);
    std::uint8_t le[4];
    core::storeLe32(le, group);
    const std::uint16_t stored = core::loadLe16(d.data() + kDescriptorChecksumOffset);
    if (sb_.metadataChecksums) {
        // The CRC is computed with its own field zeroed, and the stored value is put back so that
        // the cached descriptor matches the disk. Only the low 16 bits of the CRC are kept on
        // disk.
        core::storeLe16(d.data() + kDescriptorChecksumOffset, 0);
        const std::uint32_t c = core::crc32c(core::crc32c(sb_.checksumSeed, le, 4), d.data(), d.size());
        core::storeLe16(d.data() + kDescriptorChecksumOffset, stored);
        if ((c & 0xFFFF) != stored) throw ToolError("ext group descriptor checksum mismatch");
    } else if ((sb_.readOnlyCompatible & kRoCompatGdtCsum) != 0) {
        // The older CRC-16 covers the volume UUID, the group number and the descriptor, skipping
        // the two checksum bytes at 30 instead of zeroing them.
        std::uint16_t c = core::crc16(0xFFFF, sb_.uuid.data(), sb_.uuid.size());
        c = core::crc16(c, le, 4);
        c = core::crc16(c, d.data(), kDescriptorChecksumOffset);
        if (d.size() > 32) c = core::crc16(c, d.data() + 32, d.size() - 32);
        if (c != stored) throw ToolError("ext group descriptor CRC16 mismatch");
    }
    // Caching happens after the checks, so a descriptor that failed is read and refused again next
    // time.
    return descriptors_.emplace(group, std::move(d)).first->second;
}

// Returns a group's block or inode bitmap from the cache, or reads and verifies it through the
// group's descriptor. An uninitialized bitmap throws because its bytes on disk carry no meaning.
const std::vector<std::uint8_t>& ExtReader::readBitmap(std::uint32_t group, std::uint8_t kind) {
    const auto key = std::make_pair(group, kind);
    if (const auto* found = bitmaps_.find(key)) return *found;
    const std::vector<std::uint8_t>& d = readGroupDescriptor(group);
    const std::uint16_t flags = core::loadLe16(d.data() + kFlagsField);
    if ((flags & (kind == kBlockBitmap ? kBlockBitmapUninitialized : kInodeBitmapUninitialized)) != 0) {
        throw ToolError("ext allocation bitmap is uninitialized");
    }
    const std::uint64_t block = descriptorBlock(d, kind == kBlockBitmap ? kBlockBitmapField : kInodeBitmapField);
    if (block < sb_.firstDataBlock || block >= sb_.blockCount) throw ToolError("invalid ext bitmap block");
    const std::uint64_t bits = kind == kBlockBitmap ? sb_.blocksPerGroup : sb_.inodesPerGroup;
    // Only the bytes that hold the group's bits are read, and the checksum covers just those: 8192
    // inodes take 1024 bytes, even in a 4096-byte block.
    std::vector<std::uint8_t> bitmap = volume_.read(block * sb_.blockSize, (bits + 7) / 8);
    if (sb_.metadataChecksums) {
        const std::uint32_t c = core::crc32c(sb_.checksumSeed, bitmap.data(), bitmap.size());
        // The low checksum halves are at 24 and 26 and the high ones 32 bytes later. Smaller
        // descriptors have no room for the high half, so the comparison drops to 16 bits.
        const std::size_t low = kind == kBlockBitmap ? 24 : 26;
        std::uint32_t stored = core::loadLe16(d.data() + low);
        std::uint32_t compared = c & 0xFFFF;
        if (sb_.descriptorSize >= 64) {
            stored |= std::uint32_t{core::loadLe16(d.data() + low + 32)} << 16;
            compared = c;
        }
        if (compared != stored) throw ToolError("ext bitmap checksum mismatch");
    }
    return bitmaps_.insert(key, std::move(bitmap));
}

// Groups count from firstDataBlock, not from block 0: with firstDataBlock 1 and 8192 blocks per
// group, block 8193 is bit 0 of group 1.
bool ExtReader::isBlockAllocated(std::uint64_t block) {
    if (block < sb_.firstDataBlock || block >= sb_.blockCount) throw ToolError("ext block outside filesystem");
    const std::uint64_t relative = block - sb_.firstDataBlock;
    const auto group = static_cast<std::uint32_t>(relative / sb_.blocksPerGroup);
    // This test must precede readBitmap, which would throw for such a group; here its blocks
    // simply count as free.
    if ((core::loadLe16(readGroupDescriptor(group).data() + kFlagsField) & kBlockBitmapUninitialized) != 0)
        return false;
    return bitSet(readBitmap(group, kBlockBitmap), relative % sb_.blocksPerGroup);
}

// A free block is an error for metadata, whereas mapFileLayout only marks a free data block as
// missing.
std::vector<std::uint8_t> ExtReader::readMetadataBlock(std::uint64_t block) {
    if (!isBlockAllocated(block)) throw ToolError("ext metadata references an unallocated block");
    return volume_.read(block * sb_.blockSize, sb_.blockSize);
}

// Returns the cached inode or loads it, checking the limits, the inode bitmap, the table's bounds
// and the table block's allocation before decoding.
const Inode& ExtReader::readInode(std::uint32_t number) {
    if (const auto found = inodes_.find(number); found != inodes_.end()) return found->second;
    if (number == 0 || number > sb_.inodeCount || inodes_.size() >= kMaxCachedInodes ||
        cachedInodeBytes_ + sb_.inodeSize > kMaxCachedInodeBytes) {
        throw ToolError("invalid or excessive ext inode count");
    }
    // Inode numbers start at 1, hence the subtraction: with 8192 per group, inode 8192 is the last
    // of group 0 and 8193 the first of group 1.
    const std::uint32_t group = (number - 1) / sb_.inodesPerGroup;
    const std::uint32_t index = (number - 1) % sb_.inodesPerGroup;
    if (!bitSet(readBitmap(group, kInodeBitmap), index)) {
        throw ToolError("ext directory references an unallocated inode");
    }
    const std::uint64_t table = descriptorBlock(readGroupDescriptor(group), kInodeTableField);
    // Rounded up to whole blocks: 8192 inodes of 256 bytes fill 512 blocks of 4096.
    const std::uint64_t tableBlocks =
        (std::uint64_t{sb_.inodeSize} * sb_.inodesPerGroup + sb_.blockSize - 1) / sb_.blockSize;
    // The upper bound on `table` is tested before the subtraction, which would otherwise wrap.
    if (table < sb_.firstDataBlock || table >= sb_.blockCount || sb_.blockCount - table < tableBlocks) {
        throw ToolError("invalid ext inode table");
    }
    const std::uint64_t within = std::uint64_t{index} * sb_.inodeSize;
    if (!isBlockAllocated(table + within / sb_.blockSize)) throw ToolError("ext inode table block is unallocated");
    const std::uint64_t position = table * sb_.blockSize + within;
    Inode inode = parseExtInode(volume_.read(position, sb_.inodeSize), number, sb_);
    // Counted only once decoding has succeeded, so a damaged inode uses none of the cache budget.
    cachedInodeBytes_ += sb_.inodeSize;
    return inodes_.emplace(number, std::move(inode)).first->second;
}

// An unsupported inode still yields an entry; its reason travels along and makes layout throw
// later. The identity carries the inode number back into list and layout.
fs::ImageFile ExtReader::makeImageFile(std::uint32_t number, const std::string& path) {
    const Inode& inode = readInode(number);
    fs::ImageFile file;
    file.path = path;
    file.size = inode.size;
    file.directory = inode.directory;
    file.unsupportedReason = inode.unsupportedReason;
    file.dataless = inode.dataless;
    file.modifiedUnix = inode.modified;
    file.identity = number;
    return file;
}

std::vector<BlockRun> ExtReader::runs(const Inode& inode) {
    return extBlockRuns(inode, sb_, [this](std::uint64_t block) { return readMetadataBlock(block); });
}

// Converts the inode's block runs into segments covering the file from 0 to its size, with holes
// as sparse segments and free blocks marked missing.
fs::FileLayout ExtReader::mapFileLayout(const Inode& inode) {
    if (!inode.unsupportedReason.empty()) throw ToolError(inode.unsupportedReason);
    fs::FileLayout layout;
    const std::uint64_t size = inode.size;
    const std::uint64_t blockSize = sb_.blockSize;
    std::uint64_t position = 0;
    std::uint64_t blocks = 0;
    auto hole = [&](std::uint64_t from, std::uint64_t to) {
        // Touching runs call this with equal bounds, so zero-length segments have to be dropped on
        // append.
        fs::LayoutSegment segment;
        segment.fileOffset = from;
        segment.length = to - from;
        segment.sparse = true;
        fs::appendNonEmptySegment(layout.segments, segment);
    };
    for (const BlockRun& run : runs(inode)) {
        const std::uint64_t start = run.logical * blockSize;
        // Runs ascend by logical block, so once one starts at or past the end, the rest do too.
        if (start >= size) break;
        if (start < position) throw ToolError("overlapping ext logical runs");
        hole(position, start);
        // The last run is cut at the file size: for 10000 bytes in three 4096-byte blocks the
        // segments are 4096, 4096 and 1808 long.
        const std::uint64_t length = std::min(size - start, run.count * blockSize);
        if (run.unwrittenOrHole != 0) {
            hole(start, start + length);
        } else {
            // Going block by block is needed because allocation can differ within a run. Holes
            // skip this loop and do not count towards the payload limit.
            for (std::uint64_t j = 0; j * blockSize < length; ++j) {
                if (++blocks > kMaxPayloadBlocks) throw ToolError("ext payload block limit exceeded");
                // True once every 4096 blocks, which keeps cancellation responsive at little cost.
                if ((blocks & 0xFFF) == 0) core::throwIfCancelled("mapping ext allocation");
                fs::LayoutSegment segment;
                segment.imageOffset = volume_.imageOffset((run.physical + j) * blockSize);
                segment.fileOffset = start + j * blockSize;
                segment.length = std::min(length - j * blockSize, blockSize);
                segment.missing = !isBlockAllocated(run.physical + j);
                fs::appendNonEmptySegment(layout.segments, segment);
            }
        }
        position = start + length;
    }
    // A file may be longer than its last mapped block; the rest is a hole.
    if (position < size) hole(position, size);
    fs::addMissingAndUnreadableGaps(volume_.image(), layout, "ext data references unallocated blocks");
    // The state is settled after the gaps are added, and list depends on it to refuse damaged
    // directories.
    fs::settleLayoutState(layout, size);
    return layout;
}

fs::FileLayout ExtReader::layout(const fs::ImageFile& file) {
    if (!file.unsupportedReason.empty()) throw ToolError(file.unsupportedReason);
    if (file.directory) return {};
    // The identity is wider than an inode number, so without this check the cast would turn
    // 0x100000002 into 2, the root directory.
    if (file.identity == 0 || file.identity > 0xFFFFFFFFull) throw ToolError("invalid or excessive ext inode count");
    fs::FileLayout layout = mapFileLayout(readInode(static_cast<std::uint32_t>(file.identity)));
    if (!file.nameNote.empty()) layout.detail = file.nameNote + (layout.detail.empty() ? "" : "; " + layout.detail);
    return layout;
}

// Builds the volume's allocated ranges from the block bitmaps, one group at a time. A single
// uninitialized group ends the whole attempt, since a partial map would leave out blocks that may
// be in use.
std::vector<sources::BadRegion> ExtReader::allocatedRanges() {
    std::vector<sources::BadRegion> map;
    // Blocks before firstDataBlock belong to no group and have no bitmap bit, so they are added
    // outright.
    image::addAllocatedRange(map, volume_.imageOffset(0), std::uint64_t{sb_.firstDataBlock} * sb_.blockSize);
    for (std::uint32_t g = 0; g < sb_.groupCount; ++g) {
        core::throwIfCancelledAtInterval("reading ext allocation");
        if ((core::loadLe16(readGroupDescriptor(g).data() + kFlagsField) & kBlockBitmapUninitialized) != 0) {
            throw ToolError("ext lazy allocation groups require bitmap reconstruction; using the full sweep");
        }
        const std::uint64_t first = std::uint64_t{g} * sb_.blocksPerGroup + sb_.firstDataBlock;
        // The last group may be short: with 20000 blocks, 8192 per group and firstDataBlock 0,
        // group 2 starts at 16384 and has 3616.
        const std::uint64_t count = std::min<std::uint64_t>(sb_.blocksPerGroup, sb_.blockCount - first);
        const std::vector<std::uint8_t> bitmap = readBitmap(g, kBlockBitmap);
        for (std::uint64_t i = 0; i < count; ++i) {
            if (bitSet(bitmap, i)) {
                image::addAllocatedRange(map, volume_.imageOffset((first + i) * sb_.blockSize), sb_.blockSize);
            }
        }
    }
    return map;
}

std::vector<fs::ImageFile> ExtReader::list(const fs::ImageFile& directory) {
    if (directory.identity == 0 || directory.identity > 0xFFFFFFFFull) {
        throw ToolError("invalid or excessive ext inode count");
    }
    // This reference is used until the listing ends, while makeImageFile adds further inodes to
    // the same cache, so inodes_ must keep references valid across insertions.
    const Inode& inode = readInode(static_cast<std::uint32_t>(directory.identity));
    if (!inode.directory || inode.size % sb_.blockSize != 0 || inode.size > kMaxDirectoryBytes) {
        throw ToolError("invalid or oversized ext directory");
    }
    // The directory is mapped once, and each block read below looks itself up in this layout.
    const fs::FileLayout layout = mapFileLayout(inode);
    if (layout.state != fs::kLayoutIntact) throw ToolError("ext directory has missing metadata");
    ExtDirectoryListing listing(
        sb_, inode, directory.path,
        [this](std::uint32_t number, const std::string& path) { return makeImageFile(number, path); },
        [&](std::uint64_t logical) { return readDirectoryBlock(inode, layout, logical); });
    if ((inode.flags & kInodeFlagIndex) != 0) {
        listing.readIndexed();
    } else {
        for (std::uint64_t i = 0; i < inode.size / sb_.blockSize; ++i) {
            core::throwIfCancelledAtInterval("reading ext directory");
            listing.parseDirectoryBlock(readDirectoryBlock(inode, layout, i));
        }
    }
    std::vector<fs::ImageFile> entries = listing.take();
    // Replaced only after the listing has succeeded, so a failed call leaves the earlier note in
    // place.
    lastNotedNames_.clear();
    for (const fs::ImageFile& entry : entries) {
        if (!entry.nameNote.empty()) lastNotedNames_.push_back(entry.path + " (" + entry.nameNote + ")");
    }
    return entries;
}

// Finds the segment holding a logical block and reads that block from the image. It refuses holes
// and missing blocks, because zeros would otherwise be parsed as directory records.
std::vector<std::uint8_t> ExtReader::readDirectoryBlock(const Inode& directory, const fs::FileLayout& layout,
                                                        std::uint64_t logical) {
    const std::uint64_t blockSize = sb_.blockSize;
    // An index can name any 28-bit block number, so the range is checked here and not only by the
    // linear loop in list.
    if (logical >= directory.size / blockSize) throw ToolError("ext directory index outside file");
    const std::uint64_t start = logical * blockSize;
    // The search yields the first segment starting after `start`, so the one before it is the
    // candidate. For block 2 of 4096 bytes, `start` is 8192; a segment at 4096 of length 8192 ends
    // at 12288, just enough, and the read begins 4096 bytes into it.
    const auto after = std::upper_bound(layout.segments.begin(), layout.segments.end(), start,
                                        [](std::uint64_t at, const fs::LayoutSegment& s) { return at < s.fileOffset; });
    if (after == layout.segments.begin()) throw ToolError("missing ext directory mapping");
    const fs::LayoutSegment& segment = *std::prev(after);
    if (segment.sparse || segment.missing || segment.fileOffset + segment.length < start + blockSize) {
        throw ToolError("sparse or incomplete ext directory block");
    }
    return volume_.image().readBytes(segment.imageOffset + (start - segment.fileOffset), blockSize, false);
}

// The empty path makes the listing name the root's children without a leading slash.
fs::ImageFile ExtReader::rootEntry() { return makeImageFile(kRootInode, ""); }

std::string ExtReader::pathNotFound(const std::string& path, const std::string&) {
    return "ext path not found: " + path;
}

}  // namespace ovl::fs::ext
