/*
 * Translates an inode's block map into a list of runs, each joining logical blocks to physical
 * ones or marking them unwritten or a hole. The inode's extent flag selects either a recursive
 * walk of the extent tree or one of the older direct and indirect pointers. Both walks share a
 * step counter, a set of visited metadata blocks and addBlockRun, which makes the final range
 * checks. Any inconsistency throws, so the caller gets a full list or none.
 */
#include "fs/ext/ext_block_map.h"

#include <algorithm>
#include <span>
#include <unordered_set>

#include "base/tool_error.h"
#include "core/byte_order.h"
#include "core/control.h"
#include "core/crc32c.h"

namespace ovl::fs::ext {
namespace {

constexpr std::uint16_t kExtentMagic = 0xF30A;
constexpr std::uint16_t kMaxExtentDepth = 5;
constexpr std::uint32_t kMaxInitializedLength = 32768;
constexpr std::uint64_t kLogicalLimit = std::uint64_t{1} << 32;
constexpr std::size_t kDirectPointers = 12;

class BlockMapper {
public:
    // Inode, superblock and reader are held by reference and must outlive the mapper. The block
    // count is rounded up: 10000 bytes in 4096-byte blocks make 3.
    BlockMapper(const Inode& inode, const ExtSuperblock& superblock, const MetadataBlockReader& read)
        : inode_(inode),
          sb_(superblock),
          read_(read),
          totalBlocks_((inode.size + superblock.blockSize - 1) / superblock.blockSize) {}

    // Moves the collected runs out, so a mapper serves for one call.
    std::vector<BlockRun> run() {
        const std::span<const std::uint8_t> map(inode_.raw.data() + kInodeBlockMapOffset, kInodeBlockMapBytes);
        if ((inode_.flags & kInodeFlagExtents) != 0) {
            if ((sb_.incompatible & kIncompatExtents) == 0) {
                throw ToolError("ext inode extent flag lacks filesystem feature");
            }
            // The root's own depth is taken as the expected one, and each level below must then be
            // exactly one less. The file size plays no part here, so extents may reach past it,
            // and logical blocks without an extent get no run.
            walkExtentTree(map, core::loadLe16(map.data() + 6), 0, kLogicalLimit, true);
            return std::move(runs_);
        }
        const std::uint64_t p = sb_.blockSize / 4;
        for (std::size_t i = 0; i < kDirectPointers; ++i) walkIndirectBlocks(core::loadLe32(map.data() + 4 * i), 0, 1);
        // `span` is the number of data blocks one pointer of the level covers: with 4096-byte
        // blocks p is 1024, giving 1024, 1048576 and 1073741824.
        std::uint64_t span = p;
        for (std::uint32_t level = 1; level <= 3; ++level, span *= p) {
            walkIndirectBlocks(core::loadLe32(map.data() + 4 * (kDirectPointers + level - 1)), level, span);
        }
        // Twelve direct pointers and three trees are all there is: with 1024-byte blocks, 12 + 256
        // + 65536 + 16777216 = 16843020 blocks.
        if (position_ < totalBlocks_) throw ToolError("ext file exceeds indirect mapping capacity");
        return std::move(runs_);
    }

private:
    void spend(const char* message) {
        if (++steps_ > kMaxMappingSteps) throw ToolError(message);
    }

    // Refuses a metadata block met a second time on any branch, not only a loop to an ancestor.
    // Reaching the size limit of the set gives the same message.
    void visit(std::uint64_t block, const char* cycleMessage) {
        if (visited_.size() >= kMaxVisitedMapBlocks || !visited_.insert(block).second) throw ToolError(cycleMessage);
    }

    // `lo` and `hi` bound the logical blocks this node may describe, `hi` excluded. An index entry
    // narrows them for its child, so subtrees cannot overlap.
    void walkExtentTree(std::span<const std::uint8_t> node, std::uint32_t expectedDepth, std::uint64_t lo,
                        std::uint64_t hi, bool root) {
        core::throwIfCancelledAtInterval("reading ext extent tree");
        spend("ext extent traversal limit exceeded");
        const std::uint8_t* n = node.data();
        const std::uint32_t entries = core::loadLe16(n + 2);
        const std::uint32_t max = core::loadLe16(n + 4);
        const std::uint32_t depth = core::loadLe16(n + 6);
        // Nodes in blocks of their own end with a 4-byte checksum when the feature is on; the root
        // inside the inode has none.
        const std::size_t tail = (!root && sb_.metadataChecksums) ? 4 : 0;
        // The size test comes first so that the subtraction cannot wrap. A 4096-byte block with a
        // tail holds up to (4096 - 4 - 12) / 12 = 340 entries. A leaf may be empty, an index node
        // may not.
        const bool valid = node.size() >= 12 + tail && core::loadLe16(n) == kExtentMagic && depth == expectedDepth &&
                           depth <= kMaxExtentDepth && max != 0 && (node.size() - tail - 12) / 12 >= max &&
                           entries <= max && (depth == 0 || entries > 0);
        if (!valid) throw ToolError("invalid ext extent node");
        if (!root && sb_.metadataChecksums) {
            // The checksum follows the node's full capacity, not its used entries: with `max` 340
            // it lies at byte 4092.
            const std::size_t covered = 12 + std::size_t{12} * max;
            if (node.size() < covered + 4 ||
                core::loadLe32(n + covered) != core::crc32c(inode_.checksumSeed, n, covered)) {
                throw ToolError("ext extent block checksum mismatch");
            }
        }
        std::uint64_t previousEnd = 0;
        for (std::uint32_t i = 0; i < entries; ++i) {
            const std::uint8_t* e = n + 12 + std::size_t{12} * i;
            const std::uint64_t start = core::loadLe32(e);
            if (start < lo || start >= hi || (i > 0 && start < previousEnd))
                throw ToolError("unordered ext extent tree");
            if (depth > 0) {
                // A child covers the range up to the next entry's start, or to the parent's end
                // for the last entry.
                const std::uint64_t next = i + 1 < entries ? core::loadLe32(e + 12) : hi;
                if (next <= start || next > hi) throw ToolError("invalid ext index range");
                const std::uint64_t child = core::loadLe32(e + 4) | std::uint64_t{core::loadLe16(e + 8)} << 32;
                visit(child, "cyclic ext extent tree");
                const std::vector<std::uint8_t> bytes = read_(child);
                walkExtentTree(bytes, depth - 1, start, next, false);
                previousEnd = next;
                continue;
            }
            const std::uint32_t raw = core::loadLe16(e + 4);
            // Lengths above 32768 mark unwritten extents: 32768 is a written extent of that
            // length, while 32770 is an unwritten one of 2 blocks.
            const bool unwritten = raw > kMaxInitializedLength;
            const std::uint64_t length = unwritten ? raw - kMaxInitializedLength : raw;
            const std::uint64_t physical = std::uint64_t{core::loadLe16(e + 6)} << 32 | core::loadLe32(e + 8);
            // Unwritten extents are held to the physical limits too, which addBlockRun does not
            // test for them. Subtracting before comparing avoids an overflowing sum.
            if (length == 0 || length > hi - start || physical < sb_.firstDataBlock || physical >= sb_.blockCount ||
                sb_.blockCount - physical < length) {
                throw ToolError("invalid ext extent length");
            }
            addBlockRun({start, physical, length, static_cast<std::uint8_t>(unwritten ? 1 : 0)});
            previousEnd = start + length;
        }
    }

    // Pointers are visited in logical order, with `position_` as the next block to map. `span` is
    // the number of data blocks below `block`, and level 0 is a data block itself.
    void walkIndirectBlocks(std::uint64_t block, std::uint32_t level, std::uint64_t span) {
        if (position_ >= totalBlocks_) return;
        core::throwIfCancelledAtInterval("reading ext indirect blocks");
        spend("ext indirect traversal limit exceeded");
        // A zero pointer at any level is a hole over its whole span, cut at the file's end: a
        // double-indirect pointer of 0 with 3000 blocks left gives one run of 3000.
        if (block == 0) {
            const std::uint64_t count = std::min(totalBlocks_ - position_, span);
            addBlockRun({position_, 0, count, 1});
            position_ += count;
            return;
        }
        if (level == 0) {
            // Each data block becomes a run of its own; neighbours are not joined.
            addBlockRun({position_, block, 1, 0});
            position_ += 1;
            return;
        }
        visit(block, "cyclic ext indirect mapping");
        const std::vector<std::uint8_t> bytes = read_(block);
        const std::uint64_t p = sb_.blockSize / 4;
        // Stops at the file's last block, so later pointers in the block are ignored.
        for (std::uint64_t i = 0; i < p && position_ < totalBlocks_; ++i) {
            walkIndirectBlocks(core::loadLe32(bytes.data() + 4 * i), level - 1, span / p);
        }
    }

    void addBlockRun(const BlockRun& run) {
        spend("ext mapping traversal limit exceeded");
        if (run.count == 0) return;
        // Holes carry physical block 0 and would fail this test, so it covers written runs only.
        // For direct and indirect pointers it is the only range check of a data block.
        if (run.unwrittenOrHole == 0 && (run.physical < sb_.firstDataBlock || run.physical >= sb_.blockCount ||
                                         sb_.blockCount - run.physical < run.count)) {
            throw ToolError("invalid ext payload extent");
        }
        // Logical block numbers must fit 32 bits, and a run may end exactly at 2^32.
        if (run.logical > 0xFFFFFFFFull || run.count > kLogicalLimit - run.logical) {
            throw ToolError("ext logical extent overflow");
        }
        runs_.push_back(run);
    }

    const Inode& inode_;
    const ExtSuperblock& sb_;
    const MetadataBlockReader& read_;
    const std::uint64_t totalBlocks_;
    // Advanced by the indirect walk only; the extent walk takes its positions from the entries.
    std::uint64_t position_ = 0;
    std::uint64_t steps_ = 0;
    std::unordered_set<std::uint64_t> visited_;
    std::vector<BlockRun> runs_;
};

}  // namespace

std::vector<BlockRun> extBlockRuns(const Inode& inode, const ExtSuperblock& superblock,
                                   const MetadataBlockReader& readMetadataBlock) {
    return BlockMapper(inode, superblock, readMetadataBlock).run();
}

}  // namespace ovl::fs::ext
