/*
 * Opens an XFS volume, lists its directories and maps file data to image offsets. An inode number
 * is checked against its group's inode btree before the inode is read, and an inode's extents come
 * from its fork or from the extent tree rooted there. Written extents are then compared with the
 * group's free-space btree, so blocks marked free are reported as missing rather than returned as
 * data. Group headers and btree records load on demand into a bounded cache. Loading another group
 * may drop one already held, so references into the cache must not be kept across such a load.
 */
#include "fs/xfs/xfs_reader.h"

#include <algorithm>
#include <utility>

#include "base/tool_error.h"
#include "core/byte_order.h"
#include "core/control.h"
#include "core/text.h"
#include "fs/byte_entry_name.h"
#include "fs/filesystem_registry.h"
#include "fs/layout_state.h"
#include "fs/segment_append.h"
#include "fs/xfs/xfs_checksum.h"
#include "fs/xfs/xfs_directory.h"
#include "image/allocated_ranges.h"

namespace ovl::fs::xfs {
namespace {

constexpr std::uint32_t kFreeMagic5 = 0x41423342;   // "AB3B"
constexpr std::uint32_t kFreeMagic4 = 0x41425442;   // "ABTB"
constexpr std::uint32_t kInodeMagic5 = 0x49414233;  // "IAB3"
constexpr std::uint32_t kInodeMagic4 = 0x49414254;  // "IABT"
constexpr std::uint32_t kBmapMagic5 = 0x424D4133;   // "BMA3"
constexpr std::uint32_t kBmapMagic4 = 0x424D4150;   // "BMAP"
// Version 5 headers are longer because they also hold the checksum, UUID, address and owner that
// shortTree verifies.
constexpr std::size_t kShortHeader5 = 56;
constexpr std::size_t kShortHeader4 = 16;
constexpr std::size_t kBmapHeader5 = 72;
constexpr std::size_t kBmapHeader4 = 24;
constexpr std::uint32_t kMaxExtentTreeLevels = 8;
constexpr std::uint32_t kInodesPerChunk = 64;
// The highest index of kEntryTypeModes, so a type that passes this limit can be used as a
// subscript.
constexpr std::uint8_t kMaxEntryType = 8;

// The inode file type (mode >> 12) each directory-entry file type requires; 0 checks nothing.
constexpr std::uint16_t kEntryTypeModes[] = {0, 0x8, 0x4, 0x2, 0x6, 0x1, 0xC, 0xA, 0x2};

// A group's records from one btree walk, made once: on success charged to the record cache and
// kept; on failure the error is kept and thrown again on every later use.
template <typename Record, typename Walk, typename Charge>
const std::vector<Record>& loadGroupRecords(bool& loaded, std::string& error, std::vector<Record>& stored,
                                            const Walk& walk, const Charge& charge) {
    // Only ToolError is remembered as a failure. Another kind of exception leaves both the flag
    // and the error unset, and the next call walks the tree again.
    if (loaded) return stored;
    if (!error.empty()) throw ToolError(error);
    try {
        // The walk fills a local list, so a tree that fails halfway leaves nothing in stored and
        // nothing charged to the cache.
        std::vector<Record> list;
        walk(list);
        // Charging comes before the move because it needs the list's size, and it may evict other
        // groups to make room.
        charge(list.size());
        stored = std::move(list);
        loaded = true;
    } catch (const ToolError& failure) {
        error = failure.what();
        throw;
    }
    return stored;
}

}  // namespace

std::string probeXfs(const fs::VolumeSource& volume) {
    // The length is tested first so that a volume too short for a superblock gives an empty answer
    // instead of a read past its end.
    if (volume.length() < kSuperblockBytes) return {};
    return looksLikeXfs(volume.read(0, kSuperblockBytes), volume.length()) ? "XFS" : "";
}

std::unique_ptr<fs::FilesystemReader> createXfsReader(image::ImageSource& image, volumes::ImageVolume volume) {
    return std::make_unique<XfsReader>(image, std::move(volume));
}

fs::FilesystemDriver xfsDriver() { return {{"XFS"}, kOutsideVolume, probeXfs, createXfsReader, false}; }

XfsReader::XfsReader(image::ImageSource& image, volumes::ImageVolume volume) : volume_(image, volume, kOutsideVolume) {
    // sb_ has to be filled before readInode below, which takes all its geometry from it. The
    // callback lets the parser read a prefix of whatever length it asks for.
    sb_ = parseXfsSuperblock(volume_.read(0, kSuperblockBytes), volume_.length(),
                             [this](std::uint64_t length) { return volume_.read(0, length); });
    // Reading the root here makes a volume with an unusable root directory fail on opening rather
    // than at the first listing.
    const Inode& root = readInode(sb_.rootInode);
    if (!root.directory || !root.reason.empty()) throw ToolError("XFS root inode is not a readable directory");
}

std::string XfsReader::filesystemName() { return "XFS"; }

std::string XfsReader::browseNote() {
    return "XFS browsing shows the on-disk state; the log is not replayed, so changes still only in the log are "
           "not visible.";
}

// Takes a block number relative to the group and checks it against that group's own length, since
// groups need not all be equally long.
std::uint64_t XfsReader::agBlockOffset(std::uint32_t group, std::uint64_t groupBlock) const {
    if (groupBlock >= sb_.groupLength(group)) throw ToolError("XFS block is outside its allocation group");
    return sb_.byteOffset(group, groupBlock);
}

void XfsReader::readAgHeaders(std::uint32_t group, Ag& ag) {
    const std::uint64_t start = sb_.byteOffset(group, 0);
    // The two headers sit in the second and third sectors of the group. With 512-byte sectors they
    // are read at start + 512 and start + 1024.
    ag = parseAgHeaders(volume_.read(start + sb_.sectorSize, sb_.sectorSize),
                        volume_.read(start + 2 * std::uint64_t{sb_.sectorSize}, sb_.sectorSize), group, sb_);
}

void XfsReader::dropGroup(std::map<std::uint32_t, Ag>::iterator group) {
    // The counts must be taken before the erase. A list that was never loaded is empty and
    // subtracts nothing, which matches what was charged for it.
    cachedRecords_ -= group->second.freeExtents.size() + group->second.chunks.size();
    groups_.erase(group);
}

// Returns the cached group, reading its headers on first use. The reference holds until the group
// is evicted, which a call for a different group can cause.
Ag& XfsReader::ag(std::uint32_t group) {
    auto found = groups_.find(group);
    if (found == groups_.end()) {
        if (group >= sb_.groupCount) throw ToolError("XFS block address names a missing allocation group");
        Ag fresh;
        try {
            readAgHeaders(group, fresh);
        } catch (const ToolError& error) {
            // A failed read is cached as an empty group that carries the message, so later calls
            // throw the same error without reading the headers again.
            fresh = Ag{};
            fresh.headerError = error.what();
        }
        while (groups_.size() >= kMaxCachedGroups) dropGroup(groups_.begin());
        found = groups_.emplace(group, std::move(fresh)).first;
    }
    if (!found->second.headerError.empty()) throw ToolError(found->second.headerError);
    return found->second;
}

// Walks a group btree depth first and left to right, handing each leaf record to visit. Records
// therefore arrive in tree order, which lets the callers check each one against the one before it.
// Levels count down to 0 at the leaves, and each block must state the level expected at its depth.
void XfsReader::shortTree(std::uint32_t group, const Ag& ag, std::uint32_t root, std::uint32_t levels,
                          std::uint32_t magic, std::size_t recordSize, std::size_t keySize,
                          const RecordVisitor& visit) {
    std::set<std::uint32_t> visited;
    std::uint64_t records = 0;
    const std::size_t header = sb_.version5 ? kShortHeader5 : kShortHeader4;
    const std::function<void(std::uint32_t, std::uint32_t)> walk = [&](std::uint32_t block, std::uint32_t level) {
        core::throwIfCancelledAtInterval("reading XFS allocation group btree");
        if (block < sb_.headerBlocks || block >= ag.length) {
            throw ToolError("XFS btree block is outside its allocation group");
        }
        // A block seen twice means a loop or a subtree shared by two parents. Either would repeat
        // records, and a loop would never end.
        if (visited.size() > kMaxBtreeBlocks || !visited.insert(block).second) {
            throw ToolError("XFS btree is cyclic or exceeds the visited-block limit");
        }
        const std::vector<std::uint8_t> bytes = volume_.read(agBlockOffset(group, block), sb_.blockSize);
        const std::uint8_t* b = bytes.data();
        if (core::loadBe32(b) != magic || core::loadBe16(b + 4) != level) {
            throw ToolError("XFS btree block has the wrong magic or level");
        }
        // Version 5 blocks record where they belong. Comparing address, UUID and group catches an
        // intact block that was left over from elsewhere, which the checksum alone would accept.
        if (sb_.version5 &&
            (!xfsCrcOk(b, bytes.size(), kShortBtreeCrcOffset) ||
             core::loadBe64(b + 16) != sb_.sectorAddress(group, block) ||
             !std::equal(sb_.uuid.begin(), sb_.uuid.end(), b + 32) || core::loadBe32(b + 48) != group)) {
            throw ToolError("XFS btree block checksum, UUID, address or owner mismatch");
        }
        const std::size_t count = core::loadBe16(b + 6);
        if (level > 0) {
            // Pointers start after room for the maximum number of keys, not after the keys in use.
            // With 4096-byte blocks, a 56-byte header and 8-byte keys, maxRecords is 4040 / 12 =
            // 336, so the pointers begin at 56 + 336 * 8 = 2744 even if count is 2.
            const std::size_t maxRecords = (sb_.blockSize - header) / (keySize + 4);
            if (count < 1 || count > maxRecords) throw ToolError("XFS btree node record count is out of range");
            const std::uint8_t* pointers = b + header + maxRecords * keySize;
            for (std::size_t i = 0; i < count; ++i) walk(core::loadBe32(pointers + 4 * i), level - 1);
            return;
        }
        if (count > (sb_.blockSize - header) / recordSize)
            throw ToolError("XFS btree leaf record count is out of range");
        // The total runs across the whole tree, so many small leaves are bounded as well as one
        // large one.
        records += count;
        if (records > kMaxBtreeRecords) throw ToolError("XFS btree exceeds the one-million record limit");
        for (std::size_t i = 0; i < count; ++i) visit(b + header + i * recordSize);
    };
    // The root of a tree with one level is itself a leaf, hence levels - 1.
    walk(root, levels - 1);
}

// Makes room by dropping groups from the lowest number up, then adds the new records to the total.
// If the group being loaded is the only one left, its records are accepted even above the limit.
void XfsReader::chargeRecordCache(std::uint32_t group, std::uint64_t records) {
    while (cachedRecords_ + records > kMaxCachedRecords) {
        auto victim = groups_.begin();
        // The group being loaded is skipped because the caller still holds a reference to it and
        // is about to store the records there.
        if (victim != groups_.end() && victim->first == group) ++victim;
        if (victim == groups_.end()) break;
        dropGroup(victim);
    }
    cachedRecords_ += records;
}

// Returns the group's free extents sorted by start and without overlaps. Callers depend on both
// properties for their binary searches.
const std::vector<FreeExtent>& XfsReader::freeExtents(std::uint32_t group) {
    Ag& g = ag(group);
    const auto walk = [&](std::vector<FreeExtent>& list) {
        shortTree(group, g, g.freeRoot, g.freeLevels, sb_.version5 ? kFreeMagic5 : kFreeMagic4, 8, 8,
                  [&](const std::uint8_t* record) {
                      const FreeExtent extent{core::loadBe32(record), core::loadBe32(record + 4)};
                      // An extent may begin exactly where the previous one ended. Anything earlier
                      // is an overlap or a record out of order.
                      const std::uint32_t previousEnd = list.empty() ? 0 : list.back().start + list.back().length;
                      // The min keeps the subtraction from wrapping. In a group of 1000 blocks, a
                      // start of 1200 leaves 1000 - 1000 = 0 blocks, so every nonzero length is
                      // refused.
                      if (extent.length == 0 || extent.start < sb_.headerBlocks ||
                          extent.length > g.length - std::min(extent.start, g.length) || extent.start < previousEnd) {
                          throw ToolError("XFS free-space record is out of order or outside its allocation group");
                      }
                      list.push_back(extent);
                  });
    };
    return loadGroupRecords(g.freeLoaded, g.freeError, g.freeExtents, walk,
                            [&](std::uint64_t records) { chargeRecordCache(group, records); });
}

const std::vector<Chunk>& XfsReader::chunks(std::uint32_t group) {
    Ag& g = ag(group);
    // A chunk starts on a block boundary, or on a multiple of 64 when one block holds more than 64
    // inodes.
    const std::uint32_t alignment = std::min<std::uint32_t>(sb_.inodesPerBlock, kInodesPerChunk);
    const auto walk = [&](std::vector<Chunk>& list) {
        shortTree(group, g, g.inodeRoot, g.inodeLevels, sb_.version5 ? kInodeMagic5 : kInodeMagic4, 16, 4,
                  [&](const std::uint8_t* record) {
                      // Each hole bit stands for 4 inodes that have no space on disk. Without the
                      // sparse-inode feature those bytes are not a hole mask, so 0 is used,
                      // meaning no holes.
                      Chunk chunk{core::loadBe32(record),
                                  sb_.sparseInodes ? core::loadBe16(record + 4) : std::uint16_t{0},
                                  core::loadBe64(record + 8)};
                      const std::uint64_t first = chunk.firstInode;
                      // Both ends of the chunk are turned into blocks. With 8 inodes per block, a
                      // chunk starting at 128 covers blocks 128 >> 3 = 16 to 191 >> 3 = 23, which
                      // must lie past the headers and inside the group.
                      if (first % alignment != 0 || (first >> sb_.inodesPerBlockLog) < sb_.headerBlocks ||
                          ((first + kInodesPerChunk - 1) >> sb_.inodesPerBlockLog) >= g.length ||
                          (!list.empty() && first < std::uint64_t{list.back().firstInode} + kInodesPerChunk)) {
                          throw ToolError("XFS inode chunk record is out of order or outside its allocation group");
                      }
                      list.push_back(chunk);
                  });
    };
    return loadGroupRecords(g.chunksLoaded, g.chunksError, g.chunks, walk,
                            [&](std::uint64_t records) { chargeRecordCache(group, records); });
}

// Finds an inode by number, through the cache when possible. The reference points into the cache,
// so copy the inode if other inodes will be read while it is in use.
const Inode& XfsReader::readInode(std::uint64_t number) {
    if (const Inode* found = inodes_.find(number)) return *found;
    const std::uint32_t relativeBits = sb_.inodesPerBlockLog + sb_.groupBlockLog;
    const std::uint64_t groupNumber = number >> relativeBits;
    if (groupNumber >= sb_.groupCount) throw ToolError("XFS inode number names a missing allocation group");
    const auto group = static_cast<std::uint32_t>(groupNumber);
    // The number packs group, block and slot from high bits to low. With 3 bits for the slot and
    // 16 for the block, 1048709 gives group 2 and relative 133, which is block 16, slot 5.
    const auto relative = static_cast<std::uint32_t>(number & ((std::uint64_t{1} << relativeBits) - 1));
    const std::uint32_t block = relative >> sb_.inodesPerBlockLog;
    if (block < sb_.headerBlocks || block >= sb_.groupLength(group)) {
        throw ToolError("XFS inode number is outside its allocation group");
    }
    {
        const std::vector<Chunk>& list = chunks(group);
        // upper_bound finds the first chunk that starts after the inode, so the candidate is the
        // one before it. If there is none before it, no chunk covers the inode.
        const auto after = std::upper_bound(list.begin(), list.end(), relative,
                                            [](std::uint32_t at, const Chunk& c) { return at < c.firstInode; });
        bool allocated = after != list.begin();
        if (allocated) {
            const Chunk& chunk = *std::prev(after);
            const std::uint32_t distance = relative - chunk.firstInode;
            // For relative 133 in a chunk starting at 128, the distance is 5: hole bit 1 and free
            // bit 5 must both be clear. A distance of 64 or more falls in the gap between chunks
            // and must be refused before the shifts.
            allocated = distance < kInodesPerChunk && ((chunk.holeMask >> (distance / 4)) & 1) == 0 &&
                        ((chunk.freeMask >> distance) & 1) == 0;
        }
        if (!allocated) throw ToolError("XFS directory references an unallocated inode");
    }
    const std::uint64_t position =
        agBlockOffset(group, block) + std::uint64_t{relative % sb_.inodesPerBlock} * sb_.inodeSize;
    Inode inode = parseXfsInode(volume_.read(position, sb_.inodeSize), number, sb_);
    return inodes_.insert(number, std::move(inode), sb_.inodeSize);
}

// Splits a filesystem block address into group and block within the group. The low bits can
// express more blocks than the group has, so the block is checked against the group's real length,
// and header blocks are refused too.
std::pair<std::uint32_t, std::uint32_t> XfsReader::checkedAddress(std::uint64_t fsBlock) const {
    const std::uint64_t group = fsBlock >> sb_.groupBlockLog;
    if (group >= sb_.groupCount) throw ToolError("XFS block address names a missing allocation group");
    const std::uint32_t groupBlock = sb_.groupBlockOf(fsBlock);
    if (groupBlock < sb_.headerBlocks || groupBlock >= sb_.groupLength(static_cast<std::uint32_t>(group))) {
        throw ToolError("XFS block address is outside its allocation group");
    }
    return {static_cast<std::uint32_t>(group), groupBlock};
}

// Validates one extent record and appends it to out. The last element of out serves as the
// previous extent, so the ordering rule also holds across tree blocks as long as the same list is
// passed on.
void XfsReader::parseBmbtRecord(const std::uint8_t* record, std::vector<Extent>& out) const {
    const Extent extent = decodeExtentRecord(record);
    if (extent.count == 0) throw ToolError("XFS extent record has no blocks");
    if (!out.empty() && extent.fileBlock < out.back().fileBlock + out.back().count) {
        throw ToolError("XFS extents overlap or are out of order");
    }
    if (out.size() >= kMaxExtents) throw ToolError("XFS file exceeds the one-million extent limit");
    const auto [group, groupBlock] = checkedAddress(extent.fsBlock);
    // An extent can't cross into the next group. Written as a subtraction, which checkedAddress
    // has already shown to be positive.
    if (extent.count > sb_.groupLength(group) - groupBlock) {
        throw ToolError("XFS extent runs past the end of its allocation group");
    }
    // The two ranges are half-open, so touching is allowed: with a log starting at 1000, an extent
    // of 10 blocks at 990 passes and one of 11 fails. A logStart of 0 means there is no log inside
    // the volume.
    if (sb_.logStart != 0 && extent.fsBlock < sb_.logStart + sb_.logBlocks &&
        sb_.logStart < extent.fsBlock + extent.count) {
        throw ToolError("XFS extent overlaps the internal log");
    }
    out.push_back(extent);
}

// Descends one subtree of the extent tree. visited and out are shared by the whole tree, so a
// block reached from two root pointers is caught and the extents end up in file order.
void XfsReader::visitBmbtBlock(const Inode& inode, std::uint64_t address, std::uint32_t level,
                               std::set<std::uint64_t>& visited, std::vector<Extent>& out) {
    core::throwIfCancelledAtInterval("reading XFS extent tree");
    const auto [group, groupBlock] = checkedAddress(address);
    if (visited.size() > kMaxBtreeBlocks || !visited.insert(address).second) {
        throw ToolError("XFS extent tree is cyclic or exceeds the visited-block limit");
    }
    const std::vector<std::uint8_t> bytes = volume_.read(sb_.byteOffset(group, groupBlock), sb_.blockSize);
    const std::uint8_t* b = bytes.data();
    if (core::loadBe32(b) != (sb_.version5 ? kBmapMagic5 : kBmapMagic4) || core::loadBe16(b + 4) != level) {
        throw ToolError("XFS extent tree block has the wrong magic or level");
    }
    // The owner here is the inode number, so a tree block that belongs to another file is
    // rejected.
    if (sb_.version5 &&
        (!xfsCrcOk(b, bytes.size(), kExtentTreeCrcOffset) ||
         core::loadBe64(b + 24) != sb_.sectorAddress(group, groupBlock) ||
         !std::equal(sb_.uuid.begin(), sb_.uuid.end(), b + 40) || core::loadBe64(b + 56) != inode.number)) {
        throw ToolError("XFS extent tree block checksum, UUID, address or owner mismatch");
    }
    const std::size_t header = sb_.version5 ? kBmapHeader5 : kBmapHeader4;
    const std::size_t maxRecords = (sb_.blockSize - header) / 16;
    const std::size_t count = core::loadBe16(b + 6);
    // An empty leaf is accepted, but an interior block without children is not.
    if (count > maxRecords || (level > 0 && count == 0)) {
        throw ToolError("XFS extent tree block record count is out of range");
    }
    if (level > 0) {
        // Keys and pointers take 8 bytes each, and the pointers follow room for the maximum number
        // of keys. With 4096-byte blocks and a 72-byte header, maxRecords is 4024 / 16 = 251 and
        // the pointers begin at 72 + 2008 = 2080.
        const std::uint8_t* pointers = b + header + maxRecords * 8;
        for (std::size_t i = 0; i < count; ++i)
            visitBmbtBlock(inode, core::loadBe64(pointers + 8 * i), level - 1, visited, out);
        return;
    }
    for (std::size_t i = 0; i < count; ++i) parseBmbtRecord(b + header + i * kExtentRecordBytes, out);
}

// Returns the extents of the data fork in file order, either straight from the inode or by walking
// the tree whose root is in it. A local-format inode has no extents and gives an empty list.
std::vector<Extent> XfsReader::extents(const Inode& inode) {
    std::vector<Extent> out;
    const std::uint8_t* fork = inode.raw.data() + inode.literalOffset;
    if (inode.format == kFormatExtents) {
        if (inode.extentCount > inode.dataForkSize / kExtentRecordBytes) {
            throw ToolError("XFS inline extent count exceeds the inode fork");
        }
        for (std::uint64_t i = 0; i < inode.extentCount; ++i) parseBmbtRecord(fork + i * kExtentRecordBytes, out);
    } else if (inode.format == kFormatBtree) {
        if (inode.dataForkSize < 4) throw ToolError("XFS extent tree root does not fit its fork");
        const std::uint32_t level = core::loadBe16(fork);
        const std::size_t count = core::loadBe16(fork + 2);
        // The root in the inode has a 4-byte header instead of a full block header. A 336-byte
        // fork holds (336 - 4) / 16 = 20 entries, with the pointers at 4 + 160 = 164.
        const std::size_t maxRecords = (inode.dataForkSize - 4) / 16;
        // A tree is expected only when the extents no longer fit inline, so a count that would fit
        // marks the root as malformed.
        if (level < 1 || level > kMaxExtentTreeLevels || count < 1 || count > maxRecords ||
            inode.extentCount <= inode.dataForkSize / kExtentRecordBytes) {
            throw ToolError("XFS extent tree root is malformed");
        }
        std::set<std::uint64_t> visited;
        const std::uint8_t* pointers = fork + 4 + maxRecords * 8;
        for (std::size_t i = 0; i < count; ++i)
            visitBmbtBlock(inode, core::loadBe64(pointers + 8 * i), level - 1, visited, out);
        // The inode's own count is a cross-check that no part of the tree was lost.
        if (out.size() != inode.extentCount) throw ToolError("XFS extent count disagrees with the extent tree");
    }
    return out;
}

// Lays the file out from offset 0 to its size. placed marks how far it has got: gaps before,
// between and after extents become sparse segments, and written extents are split wherever the
// free-space list says their blocks are free.
fs::FileLayout XfsReader::mapFileLayout(const Inode& inode) {
    if (!inode.reason.empty()) throw ToolError(inode.reason);
    fs::FileLayout layout;
    const std::uint64_t size = inode.size;
    const std::uint64_t blockSize = sb_.blockSize;
    // Rounds up without adding to size first, which could overflow. A size of 10000 with 4096-byte
    // blocks gives 2 + 1 = 3.
    const std::uint64_t fileBlocks = size / blockSize + (size % blockSize != 0 ? 1 : 0);
    std::uint64_t placed = 0;
    std::uint64_t runs = 0;
    const auto add = [&](std::uint64_t fileOffset, std::uint64_t length, bool sparse, bool missing,
                         std::uint64_t imageOffset) {
        fs::LayoutSegment segment;
        segment.fileOffset = fileOffset;
        segment.length = length;
        segment.sparse = sparse;
        segment.missing = missing;
        segment.imageOffset = imageOffset;
        fs::appendNonEmptySegment(layout.segments, segment);
    };
    for (const Extent& extent : extents(inode)) {
        // Extents are in file order, so the first one past the end of the file ends the loop. The
        // test also guarantees start < size, which the subtraction for length needs.
        if (extent.fileBlock >= fileBlocks) break;
        const std::uint64_t start = extent.fileBlock * blockSize;
        if (start < placed) throw ToolError("overlapping XFS logical extents");
        // The hole before this extent; its length is 0 when the extent starts where the last one
        // ended.
        add(placed, start - placed, true, false, 0);
        // The last extent is cut at the file size. With size 10000 and 4096-byte blocks, an extent
        // at file block 2 starts at 8192 and supplies 1808 bytes.
        const std::uint64_t length = std::min(size - start, extent.count * blockSize);
        if (extent.unwritten) {
            add(start, length, true, false, 0);
        } else {
            const auto [group, groupBlock] = checkedAddress(extent.fsBlock);
            const std::vector<FreeExtent>& free = freeExtents(group);
            // Runs alternate between used and free space along the extent.
            auto next = std::upper_bound(free.begin(), free.end(), groupBlock,
                                         [](std::uint32_t at, const FreeExtent& f) { return at < f.start + f.length; });
            std::uint64_t block = groupBlock;
            std::uint64_t done = 0;
            while (done < length) {
                // Runs are counted over the whole file, which bounds the layout however finely
                // free space cuts it up.
                if (++runs > kMaxLayoutRuns) throw ToolError("XFS payload range limit exceeded");
                core::throwIfCancelledAtInterval("mapping XFS allocation");
                const bool inFree = next != free.end() && next->start <= block;
                std::uint64_t runEnd = groupBlock + extent.count;
                if (inFree) {
                    runEnd = std::min<std::uint64_t>(runEnd, std::uint64_t{next->start} + next->length);
                } else if (next != free.end()) {
                    runEnd = std::min<std::uint64_t>(runEnd, next->start);
                }
                const std::uint64_t bytes = std::min(length - done, (runEnd - block) * blockSize);
                if (inFree) {
                    add(start + done, bytes, false, true, 0);
                    // A free run ends at the end of its free extent or of the file extent, so
                    // moving on here keeps next at the first free extent not yet passed.
                    ++next;
                } else {
                    // The image offset is taken from the run's first block, not the extent's,
                    // since earlier runs may already have used part of the extent.
                    add(start + done, bytes, false, false, volume_.imageOffset(agBlockOffset(group, block)));
                }
                done += bytes;
                block = runEnd;
            }
        }
        placed = start + length;
    }
    // A file whose size goes beyond its last extent ends in a hole.
    if (placed < size) add(placed, size - placed, true, false, 0);
    fs::addMissingAndUnreadableGaps(volume_.image(), layout, "XFS data references unallocated blocks");
    fs::settleLayoutState(layout, size);
    return layout;
}

// An entry listed with a reason throws that same reason here, and a directory gives an empty
// layout.
fs::FileLayout XfsReader::layout(const fs::ImageFile& file) {
    if (!file.unsupportedReason.empty()) throw ToolError(file.unsupportedReason);
    if (file.directory) return {};
    return mapFileLayout(readInode(file.identity));
}

// Builds the allocated map as the complement of each group's free list. In a group of 1000 blocks
// with 50 free from block 100, the ranges are 0 to 99 and 150 to 999. A group whose headers or
// free-space tree can't be read makes the whole call throw.
std::vector<sources::BadRegion> XfsReader::allocatedRanges() {
    std::vector<sources::BadRegion> map;
    for (std::uint32_t group = 0; group < sb_.groupCount; ++group) {
        core::throwIfCancelledAtInterval("reading XFS allocation");
        const std::uint32_t length = ag(group).length;
        std::uint64_t from = 0;
        for (const FreeExtent& free : freeExtents(group)) {
            image::addAllocatedRange(map, volume_.imageOffset(sb_.byteOffset(group, from)),
                                     (free.start - from) * std::uint64_t{sb_.blockSize});
            from = std::uint64_t{free.start} + free.length;
        }
        // Covers the blocks after the last free extent, or the whole group when nothing is free.
        image::addAllocatedRange(map, volume_.imageOffset(sb_.byteOffset(group, from)),
                                 (length - from) * std::uint64_t{sb_.blockSize});
    }
    return map;
}

// Copies the inode's reason into the entry, so a file that can't be extracted still appears with
// its size and time.
fs::ImageFile XfsReader::makeImageFile(std::uint64_t number, const std::string& path) {
    const Inode& inode = readInode(number);
    fs::ImageFile file;
    file.path = path;
    file.identity = number;
    file.size = inode.size;
    file.directory = inode.directory;
    file.modifiedUnix = inode.modified;
    file.unsupportedReason = inode.reason;
    file.dataless = inode.dataless;
    return file;
}

// Assembles one directory block, which may be spread over several extents, from its filesystem
// blocks. address receives the sector address of the first piece. An empty result means the block
// is entirely a hole, and address is then left as it was.
std::vector<std::uint8_t> XfsReader::readDirectoryBlock(const std::vector<Extent>& extents, std::uint64_t index,
                                                        std::uint64_t& address) {
    const std::uint64_t perBlock = std::uint64_t{1} << sb_.dirBlockLog;
    const std::uint64_t first = index * perBlock;
    const std::uint64_t end = first + perBlock;
    std::vector<std::uint8_t> bytes;
    std::uint64_t at = first;
    while (at < end) {
        auto after = std::upper_bound(extents.begin(), extents.end(), at,
                                      [](std::uint64_t block, const Extent& e) { return block < e.fileBlock; });
        const Extent* covering = nullptr;
        if (after != extents.begin() && at < std::prev(after)->fileBlock + std::prev(after)->count) {
            covering = &*std::prev(after);
        }
        if (covering == nullptr) {
            // With 4 filesystem blocks per directory block, index 1 needs file blocks 4 to 7. No
            // mapping among them is a hole, while a mapping that starts at 6, or one that stops at
            // 5, is an error.
            const bool startsInside = after != extents.end() && after->fileBlock < end;
            if (bytes.empty() && !startsInside) return {};
            throw ToolError("XFS directory block is only partly mapped");
        }
        if (covering->unwritten) throw ToolError("XFS directory block is unwritten");
        const std::uint64_t fsBlock = covering->fsBlock + (at - covering->fileBlock);
        const auto [group, groupBlock] = checkedAddress(fsBlock);
        const std::uint64_t pieceEnd = std::min(end, covering->fileBlock + covering->count);
        const std::uint64_t pieceBlocks = pieceEnd - at;
        const std::vector<FreeExtent>& free = freeExtents(group);
        // Locates the first free extent that ends past this piece's start. If it also begins
        // before the piece's end, the two overlap.
        const auto overlap =
            std::upper_bound(free.begin(), free.end(), groupBlock,
                             [](std::uint32_t block, const FreeExtent& f) { return block < f.start + f.length; });
        if (overlap != free.end() && overlap->start < groupBlock + pieceBlocks) {
            throw ToolError("XFS directory block is in free space");
        }
        // Later pieces must not change the address, because it identifies the directory block as a
        // whole.
        if (bytes.empty()) address = sb_.sectorAddress(group, groupBlock);
        const std::vector<std::uint8_t> piece =
            volume_.read(sb_.byteOffset(group, groupBlock), pieceBlocks * sb_.blockSize);
        bytes.insert(bytes.end(), piece.begin(), piece.end());
        at = pieceEnd;
    }
    return bytes;
}

// Lists a directory through one visitor shared by both on-disk forms. Problems with the directory
// itself or its names stop the listing, while a problem with an entry's inode affects that entry
// alone.
std::vector<fs::ImageFile> XfsReader::list(const fs::ImageFile& directory) {
    // A copy: reading the entries' inodes may empty the inode cache.
    const Inode inode = readInode(directory.identity);
    if (!inode.reason.empty()) throw ToolError(inode.reason);
    if (!inode.directory) throw ToolError("XFS path is not a directory");
    std::vector<fs::ImageFile> entries;
    std::set<std::string> keys;
    const DirectoryEntryVisitor add = [&](std::uint64_t number, std::span<const std::uint8_t> name, std::uint8_t type) {
        if ((name.size() == 1 && name[0] == '.') || (name.size() == 2 && name[0] == '.' && name[1] == '.')) return;
        // Has to come before the lookup in kEntryTypeModes, and stands outside the try so that an
        // unknown type ends the listing.
        if (type > kMaxEntryType) throw ToolError("XFS directory entry has an unknown file type");
        const std::string safe = escapeByteName(name, "unrepresentable XFS filename");
        if (entries.size() >= kMaxDirectoryEntries) throw ToolError("XFS directory exceeds the entry limit");
        // On a case-insensitive volume, names that differ only in ASCII case collide: README and
        // readme would be duplicates. The entry's path keeps its original case.
        if (!keys.insert(sb_.asciiCi ? core::lowerAscii(safe) : safe).second)
            throw ToolError("duplicate XFS directory entry");
        const std::string path = directory.path.empty() ? safe : directory.path + "/" + safe;
        try {
            fs::ImageFile file = makeImageFile(number, path);
            // Type 2, for instance, requires mode type 0x4, a directory. Type 0 carries no
            // information and skips the check.
            if (type != 0 && (readInode(number).mode >> 12) != kEntryTypeModes[type]) {
                throw ToolError("XFS directory entry type disagrees with its inode");
            }
            entries.push_back(std::move(file));
        } catch (const ToolError& error) {
            // The entry stays visible, with the error as its reason. With no inode to rely on,
            // whether it is a directory is taken from the entry's type, so type 0 is listed as a
            // non-directory.
            fs::ImageFile file;
            file.path = path;
            file.identity = number;
            file.directory = type == 2;
            file.unsupportedReason = error.what();
            entries.push_back(std::move(file));
        }
    };
    if (inode.format == kFormatLocal) {
        parseShortFormDirectory(inode, sb_, add);
    } else {
        // Whole blocks are required so that the division below loses nothing, and the upper limit
        // bounds the number of blocks read.
        if (inode.size == 0 || inode.size % sb_.dirBlockSize != 0 || inode.size > kMaxDirectoryBytes) {
            throw ToolError("XFS directory size is not whole directory blocks or exceeds 64 MiB");
        }
        // The extents are resolved once and reused for each directory block.
        const std::vector<Extent> map = extents(inode);
        const std::uint64_t blocks = inode.size / sb_.dirBlockSize;
        for (std::uint64_t index = 0; index < blocks; ++index) {
            core::throwIfCancelledAtInterval("reading XFS directory");
            std::uint64_t address = 0;
            const std::vector<std::uint8_t> block = readDirectoryBlock(map, index, address);
            // Directory data may contain holes, which hold no entries.
            if (block.empty()) continue;
            parseDirectoryBlock(block, address, inode, blocks > 1, sb_, add);
        }
    }
    // On-disk order is not name order, so sorting by path gives callers a stable sequence.
    std::sort(entries.begin(), entries.end(),
              [](const fs::ImageFile& a, const fs::ImageFile& b) { return a.path < b.path; });
    return entries;
}

// The empty path is what makes list use a child's bare name, without a leading slash.
fs::ImageFile XfsReader::rootEntry() { return makeImageFile(sb_.rootInode, ""); }

std::string XfsReader::pathNotFound(const std::string& path, const std::string&) {
    return "XFS path not found: " + path;
}

std::string XfsReader::pathTooDeep() { return "XFS path is too deep"; }

}  // namespace ovl::fs::xfs
