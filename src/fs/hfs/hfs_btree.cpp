/*
 * Walks the leaf level of an HFS B-tree and hands each record to the caller's visitor. The header
 * node is checked first, because its node size and counts bound the later reads and loops; each
 * leaf is then checked against its predecessor and split into records. The totals are compared
 * after the last leaf, so a visitor may already hold records when an error is thrown, and the
 * caller must not take them for a complete tree.
 */
#include "fs/hfs/hfs_btree.h"

#include "base/tool_error.h"
#include "core/byte_order.h"
#include "core/control.h"

namespace ovl::fs::hfs {
namespace {

constexpr std::uint8_t kLeafNode = 0xFF;
constexpr std::uint8_t kHeaderNode = 1;
constexpr std::size_t kDescriptorBytes = 14;

struct BTreeHeader {
    std::uint32_t nodeSize = 0;
    std::uint32_t totalNodes = 0;
    std::uint32_t leafRecords = 0;
    std::uint32_t firstLeaf = 0;
    std::uint32_t lastLeaf = 0;
};

// The header record follows the 14-byte node descriptor, so these fields lie in the first 512
// bytes whatever the node size. The power-of-two test stands before the division, so a node size
// of 0 never divides. Limiting totalNodes by the fork's size puts every accepted node number
// wholly inside the fork.
BTreeHeader parseHeader(const std::vector<std::uint8_t>& node0, std::uint64_t logicalSize) {
    BTreeHeader h;
    h.nodeSize = core::loadBe16(node0.data() + 32);
    h.totalNodes = core::loadBe32(node0.data() + 36);
    h.leafRecords = core::loadBe32(node0.data() + 20);
    h.firstLeaf = core::loadBe32(node0.data() + 24);
    h.lastLeaf = core::loadBe32(node0.data() + 28);
    const bool powerOfTwo = h.nodeSize != 0 && (h.nodeSize & (h.nodeSize - 1)) == 0;
    if (node0[8] != kHeaderNode || core::loadBe16(node0.data() + 10) != 3 || !powerOfTwo || h.nodeSize < 512 ||
        h.nodeSize > 32768 || h.totalNodes == 0 || h.totalNodes > logicalSize / h.nodeSize ||
        h.leafRecords > kMaxLeafRecords || h.firstLeaf >= h.totalNodes || h.lastLeaf >= h.totalNodes ||
        core::loadBe16(node0.data() + 14) > kMaxTreeDepth) {
        throw ToolError("invalid HFS B-tree header");
    }
    return h;
}

}  // namespace

void readHfsBTree(const Fork& fork, const HfsForkReader& read, const HfsRecordVisitor& visit) {
    if (fork.logicalSize < 512 || fork.logicalSize > kMaxBTreeBytes) {
        throw ToolError("HFS B-tree exceeds metadata limits");
    }
    const BTreeHeader h = parseHeader(read(fork, 0, 512), fork.logicalSize);
    std::vector<bool> visited(h.totalNodes, false);
    std::size_t leaves = 0;
    std::uint64_t records = 0;
    std::uint32_t previous = 0;
    // Node 0 is the header, so link 0 can mark the end. An empty tree skips the loop and passes
    // the final check only if lastLeaf and leafRecords are 0 too.
    for (std::uint32_t v = h.firstLeaf; v != 0;) {
        core::throwIfCancelledAtInterval("reading HFS catalog");
        if (v >= h.totalNodes || visited[v] || leaves >= kMaxLeaves) {
            throw ToolError("cyclic or oversized HFS B-tree leaves");
        }
        visited[v] = true;
        ++leaves;
        const std::vector<std::uint8_t> node = read(fork, std::uint64_t{v} * h.nodeSize, h.nodeSize);
        const std::uint16_t count = core::loadBe16(node.data() + 10);
        // The back link must name the leaf just read, or 0 for the first. The count must leave
        // room for the descriptor and count + 1 offsets: a 512-byte node holds at most 248
        // records.
        if (node[8] != kLeafNode || node[9] != 1 || core::loadBe32(node.data() + 4) != previous || count == 0 ||
            count > (h.nodeSize - 16) / 2) {
            throw ToolError("invalid HFS leaf node");
        }
        // Offsets are stored backwards from the node's end, with an extra one closing the last
        // record. In a 4096-byte node with 10 records they take 22 bytes, so records must end by
        // 4074.
        const std::uint32_t limit = h.nodeSize - 2 * std::uint32_t{count} - 2;
        auto offsetOf = [&](std::uint32_t k) { return core::loadBe16(node.data() + h.nodeSize - 2 * (k + 1)); };
        std::uint32_t start = offsetOf(0);
        if (start < kDescriptorBytes || start > limit) throw ToolError("invalid HFS record offset");
        for (std::uint32_t k = 0; k < count; ++k) {
            const std::uint32_t end = offsetOf(k + 1);
            if (end <= start || end > limit || ++records > h.leafRecords) throw ToolError("invalid HFS record bounds");
            // The span points into node, which lasts only for this pass; a visitor must copy what
            // it keeps.
            visit(std::span<const std::uint8_t>(node.data() + start, end - start));
            start = end;
        }
        previous = v;
        v = core::loadBe32(node.data());
    }
    if (previous != h.lastLeaf || records != h.leafRecords) throw ToolError("incomplete HFS B-tree leaf chain");
}

}  // namespace ovl::fs::hfs
