// The object layer of the APFS reader: checked objects through the block cache, object-map
// lookups and walks over a volume's file-system tree.
#include <unordered_set>

#include "base/tool_error.h"
#include "core/byte_order.h"
#include "core/control.h"
#include "fs/apfs/apfs_checksum.h"
#include "fs/apfs/apfs_reader.h"

namespace ovl::fs::apfs {
namespace {

// Both flags are tested against byte 27, the top byte of the little-endian 32-bit field at offset
// 24, so 0x10 there is 0x10000000 in the whole field.
constexpr std::uint8_t kFlagsEncrypted = 0x10;
constexpr std::uint8_t kFlagsNoHeader = 0x20;
constexpr std::uint32_t kMapDeleted = 0x1;
constexpr std::uint32_t kMapEncrypted = 0x4;
constexpr std::uint32_t kMapNoHeader = 0x8;
constexpr std::size_t kMapKeyBytes = 16;
constexpr std::size_t kMapValueBytes = 16;
// Cannot clash with a real expectation: a child's expected level is its parent's minus one, and
// level 0 never descends.
constexpr int kNoLevel = -1;

const char* const kNoMapping = "APFS object map has no mapping for an object";

}  // namespace

// State of one fsRange call, shared by the whole recursion. The referenced volume and callback
// must outlive the walk; the key and value sizes are taken from the root and applied to every node
// below it.
struct ApfsReader::FsWalk {
    const Volume& volume;
    std::uint64_t id;
    std::uint32_t type;
    const std::function<void(const Entry&)>& visit;
    std::uint32_t keySize = 0;
    std::uint32_t valueSize = 0;
    std::unordered_set<std::uint64_t> visited;
    std::uint64_t nodes = 0;
};

// The second test subtracts instead of adding, so a huge count cannot wrap: with 100 blocks,
// address 98 and a count of 3 fail because 3 > 2.
void ApfsReader::checkBlockBounds(std::uint64_t address, std::uint64_t blocks) const {
    if (address >= blockCount_ || blocks > blockCount_ - address) {
        throw ToolError("APFS object lies outside its container");
    }
}

std::vector<std::uint8_t> ApfsReader::readBlocks(std::uint64_t address, std::uint64_t blocks) {
    checkBlockBounds(address, blocks);
    return volume_.read(address * blockSize_, blocks * blockSize_);
}

Block ApfsReader::readObject(std::uint64_t address, std::uint16_t type, std::uint64_t id) {
    Block block;
    // The shared pointer is copied out, so the block stays alive even if a later insert evicts it
    // from the cache.
    if (const Block* found = objects_.find(address)) {
        block = *found;
    } else {
        auto bytes = std::make_shared<const std::vector<std::uint8_t>>(readBlocks(address, 1));
        if (!verifyFletcher64(bytes->data(), bytes->size())) throw ToolError("APFS object checksum mismatch");
        objects_.insert(address, bytes, blockSize_);
        block = std::move(bytes);
    }
    // These checks run on cache hits too, because the same address may be asked for with another
    // type or identifier. An id of 0 skips the identifier check.
    const std::uint8_t* b = block->data();
    if ((b[27] & kFlagsEncrypted) != 0) throw ToolError("APFS encrypted object; the volume is encrypted");
    if ((b[27] & kFlagsNoHeader) != 0) throw ToolError("APFS headerless objects (sealed volumes) are not supported");
    if (core::loadLe16(b + 24) != type) throw ToolError("APFS object has an unexpected type");
    if (id != 0 && core::loadLe64(b + 8) != id) throw ToolError("APFS object identifier does not match its reference");
    return block;
}

// Descends to the leaf entry with the greatest (id, transaction) key not above (id,
// checkpointXid_). For entries (5,10), (5,20), (7,12) at checkpoint 15, id 5 finds (5,10), while
// id 6 ends on (5,20) and fails because the identifiers differ.
ObjectMapValue ApfsReader::lookupObjectMap(std::uint64_t rootAddress, std::uint64_t id) {
    Block node = readObject(rootAddress, kTypeBTreeRoot, rootAddress);
    if (treeKeySize(*node) != kMapKeyBytes || treeValueSize(*node) != kMapValueBytes) {
        throw ToolError("APFS object map B-tree has unexpected key or value sizes");
    }
    std::unordered_set<std::uint64_t> visited{rootAddress};
    std::uint32_t depth = 0;
    int expectedLevel = kNoLevel;
    for (;;) {
        const BTreeNodeView view =
            checkBTreeNode(std::move(node), kSubtypeObjectMap, depth == 0, kMapKeyBytes, kMapValueBytes);
        if (expectedLevel != kNoLevel && view.level != expectedLevel) {
            throw ToolError("APFS object map levels are inconsistent");
        }
        if (view.count == 0) throw ToolError(kNoMapping);
        bool chosen = false;
        Entry best;
        std::uint64_t bestId = 0;
        // Relies on ascending keys: the last entry that qualifies is the closest one, and in an
        // inner node it names the child to descend into.
        for (std::uint32_t i = 0; i < view.count; ++i) {
            const Entry entry = btreeEntryAt(view, i);
            if (entry.keyLength < kMapKeyBytes) throw ToolError("short APFS object map key");
            const std::uint64_t keyId = core::loadLe64(entry.key);
            const std::uint64_t keyXid = core::loadLe64(entry.key + 8);
            if (keyId < id || (keyId == id && keyXid <= checkpointXid_)) {
                chosen = true;
                best = entry;
                bestId = keyId;
            }
        }
        if (!chosen) throw ToolError(kNoMapping);
        if (view.level == 0) {
            if (bestId != id) throw ToolError(kNoMapping);
            if (best.valueLength < kMapValueBytes) throw ToolError("short APFS object map value");
            const ObjectMapValue value{core::loadLe32(best.value), core::loadLe32(best.value + 4),
                                       core::loadLe64(best.value + 8)};
            // A deletion mark is the newest state at this checkpoint, so it ends the lookup rather
            // than falling back to an older entry.
            if ((value.flags & kMapDeleted) != 0) throw ToolError("APFS object map entry is deleted");
            if ((value.flags & kMapEncrypted) != 0) throw ToolError("APFS encrypted object; the volume is encrypted");
            if ((value.flags & kMapNoHeader) != 0) {
                throw ToolError("APFS headerless objects (sealed volumes) are not supported");
            }
            if (value.size == 0 || value.size % blockSize_ != 0) {
                throw ToolError("APFS object map entry has an invalid size");
            }
            return value;
        }
        const std::uint64_t child = core::loadLe64(best.value);
        // Refuses a child address seen before, the root's included, so a map that points back at
        // itself ends in an error instead of a loop.
        if (visited.size() >= kMaxVisitedNodes || !visited.insert(child).second) {
            throw ToolError("cyclic APFS object map");
        }
        node = readObject(child, kTypeBTreeNode, child);
        ++depth;
        expectedLevel = view.level - 1;
        if (depth > kMaxTreeDepth) throw ToolError("APFS object map exceeds the depth limit");
    }
}

std::uint64_t ApfsReader::physicalAddress(const Volume& volume, std::uint64_t id) {
    const std::uint64_t address = lookupObjectMap(volume.objectMapTree, id).address;
    if (address >= blockCount_) throw ToolError("APFS object lies outside its container");
    return address;
}

void ApfsReader::fsRange(const Volume& volume, std::uint64_t id, std::uint32_t type,
                         const std::function<void(const Entry&)>& visit) {
    const Block root = readObject(volume.rootTreeAddress, kTypeBTreeRoot, volume.rootTreeId);
    FsWalk walk{volume, id, type, visit, treeKeySize(*root), treeValueSize(*root), {volume.rootTreeAddress}, 0};
    walkFsTree(walk, root, kNoLevel, true);
}

// Recursion depth is bounded by the root's level, since each child must be exactly one level lower
// and leaves do not descend.
void ApfsReader::walkFsTree(FsWalk& walk, const Block& node, int expectedLevel, bool root) {
    core::throwIfCancelledAtInterval("reading APFS file-system tree");
    if (++walk.nodes > kMaxFsTreeNodes) throw ToolError("APFS file-system tree traversal limit exceeded");
    const BTreeNodeView view = checkBTreeNode(node, kSubtypeFsTree, root, walk.keySize, walk.valueSize);
    if (expectedLevel != kNoLevel && view.level != expectedLevel) {
        throw ToolError("APFS file-system tree levels are inconsistent");
    }
    for (std::uint32_t i = 0; i < view.count; ++i) {
        const Entry entry = btreeEntryAt(view, i);
        const int order = compareFsKey(entry.key, entry.keyLength, walk.id, walk.type);
        if (view.level == 0) {
            if (order == 0) walk.visit(entry);
            continue;
        }
        if (order > 0) break;
        // A child is skipped only when the next key is still below (id, type). If the next key
        // equals it, the matches may begin at the end of this child: for orders -1, -1, 0, 1
        // children 1 and 2 are read.
        if (i + 1 < view.count) {
            const Entry next = btreeEntryAt(view, i + 1);
            if (compareFsKey(next.key, next.keyLength, walk.id, walk.type) < 0) continue;
        }
        // Inner entries hold virtual identifiers, so each child is resolved through the volume's
        // object map first, and readObject then compares the identifier with the one in the
        // object.
        const std::uint64_t virtualId = core::loadLe64(entry.value);
        const std::uint64_t address = lookupObjectMap(walk.volume.objectMapTree, virtualId).address;
        if (address >= blockCount_) throw ToolError("APFS object lies outside its container");
        if (walk.visited.size() >= kMaxVisitedNodes || !walk.visited.insert(address).second) {
            throw ToolError("cyclic APFS file-system tree");
        }
        walkFsTree(walk, readObject(address, kTypeBTreeNode, virtualId), view.level - 1, false);
    }
}

}  // namespace ovl::fs::apfs
