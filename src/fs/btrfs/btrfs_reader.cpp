/*
 * Opens a Btrfs volume and finds items in its trees by key range. The constructor's order matters:
 * the system chunk array must fill chunks_ before the chunk tree can be read, and the full chunk
 * map must be in place before the root tree is searched. Lookups go through visitRange() to
 * walkTree(), which hands matching leaf items to a visitor and takes its blocks from
 * readTreeBlock(), where verified nodes are cached.
 */
#include "fs/btrfs/btrfs_reader.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "core/byte_order.h"
#include "core/control.h"
#include "fs/filesystem_registry.h"

namespace ovl::fs::btrfs {
namespace {

constexpr std::uint64_t kRootTreeDirectory = 6;
constexpr Key kLowestKey{0, 0, 0};
constexpr Key kHighestKey{kAllOnes, 255, kAllOnes};
constexpr std::size_t kChunkKeyAndFixed = kKeyBytes + kChunkItemFixedBytes;

}  // namespace

std::unique_ptr<fs::FilesystemReader> createBtrfsReader(image::ImageSource& image, volumes::ImageVolume volume) {
    return std::make_unique<BtrfsReader>(image, std::move(volume));
}

fs::FilesystemDriver btrfsDriver() { return {{"Btrfs"}, kOutsideVolume, probeBtrfs, createBtrfsReader, true}; }

BtrfsReader::BtrfsReader(image::ImageSource& image, volumes::ImageVolume volume)
    : volume_(image, volume, kOutsideVolume) {
    if (volume_.length() < kSuperblockOffset + kSuperblockBytes) {
        throw ToolError("volume is too small for a Btrfs superblock");
    }
    sb_ = parseBtrfsSuperblock(volume_.read(kSuperblockOffset, kSuperblockBytes), volume_.length());
    rootTree_ = {sb_.rootTreeAddress, 0, sb_.rootTreeLevel};
    const BtrfsDevice device{sb_.sectorSize, sb_.deviceId, sb_.deviceSize};
    const std::vector<std::uint8_t>& array = sb_.systemChunkArray;
    for (std::size_t at = 0; at < array.size();) {
        const std::size_t left = array.size() - at;
        if (left < kChunkKeyAndFixed) throw ToolError("truncated Btrfs system chunk array");
        const std::uint16_t stripes = core::loadLe16(array.data() + at + kKeyBytes + 44);
        // Entries vary in length with their stripe count, so the next key starts only after this
        // entry's last stripe.
        const std::size_t total = kChunkKeyAndFixed + kStripeBytes * stripes;
        if (left < total) throw ToolError("truncated Btrfs system chunk array");
        const Key key = readBtrfsKey(array.data() + at);
        chunks_.insert(parseChunkItem(key, array.data() + at + kKeyBytes, total - kKeyBytes, device));
        at += total;
    }
    // An empty array skips the loop, which would leave no mapping to reach the chunk tree with.
    if (array.empty()) throw ToolError("Btrfs system chunk array is empty");
    chunks_.settle();
    loadChunkTree();
    findDefaultSubvolume();
    // The result is dropped: the call makes a failure to build the root entry surface on opening,
    // before rootEntry() asks for it.
    defaultSubvolumeRoot();
}

// Starting from a copy keeps the system chunks in the final map, and chunks_ is replaced only once
// the whole walk has succeeded.
void BtrfsReader::loadChunkTree() {
    const BtrfsDevice device{sb_.sectorSize, sb_.deviceId, sb_.deviceSize};
    // Chunk tree blocks map through the system chunk array alone: the map is settled only after
    // the walk.
    BtrfsChunkMap found = chunks_;
    TreeWalkState state;
    state.log = &chunkTreeBlocks_;
    walkTree(
        sb_.chunkTreeAddress, sb_.chunkTreeLevel, kLowestKey, kHighestKey, state,
        [&](const Key& key, const std::uint8_t* item, std::uint32_t size) {
            if (key.type == kChunkItem) found.insert(parseChunkItem(key, item, size, device));
            return true;
        },
        std::nullopt, std::nullopt);
    found.settle();
    chunks_ = std::move(found);
}

// The range covers all offsets of the directory's items, so no name hash has to be computed.
// Without an entry named "default", defaultSubvolume_ keeps its initial kTopFileTree, which passes
// the final check.
void BtrfsReader::findDefaultSubvolume() {
    visitRange(rootTree_, {kRootTreeDirectory, kDirItem, 0}, {kRootTreeDirectory, kDirItem, kAllOnes},
               [&](const Key&, const std::uint8_t* item, std::uint32_t size) {
                   bool found = false;
                   forEachPackedDirEntry(item, size, [&](const DirIndexEntry& entry) {
                       if (entry.name.size() != 7 || std::memcmp(entry.name.data(), "default", 7) != 0) return true;
                       if (entry.location.type != kRootItem) {
                           throw ToolError("Btrfs default subvolume entry is not a tree");
                       }
                       defaultSubvolume_ = entry.location.objectId;
                       found = true;
                       return false;
                   });
                   // The inner callback's false ends only this item's entries; this result ends
                   // the tree walk too.
                   return !found;
               });
    if (!isFileTreeId(defaultSubvolume_)) throw ToolError("Btrfs default subvolume is a reserved tree");
}

std::string BtrfsReader::filesystemName() { return "Btrfs"; }

std::string BtrfsReader::browseNote() {
    return "Btrfs subvolumes and snapshots are listed as directories and extract as full copies.";
}

// Blocks are cached by logical address, and only after the checks below have passed, so a hit
// returns without repeating them.
std::shared_ptr<const Node> BtrfsReader::readTreeBlock(std::uint64_t address) {
    if (const auto* cached = blocks_.find(address)) return *cached;
    if (address % sb_.sectorSize != 0) throw ToolError("misaligned Btrfs tree block address");
    const BtrfsChunk& chunk = chunks_.map(address, sb_.nodeSize, kChunkTreeKinds, "tree block");
    std::vector<std::uint8_t> taken;
    std::string lastFailure;
    // Each stripe is taken as a full copy of the chunk, so the block lies equally far into each.
    // With logicalStart 0x400000, address 0x500000 and a stripe at 0x900000, the read is at
    // 0xA00000.
    for (const std::uint64_t stripe : chunk.stripeOffsets) {
        const std::uint64_t deviceOffset = stripe + (address - chunk.logicalStart);
        // Outside the volume is a fault of the chunk map, not of one copy: it must not be caught
        // below and passed over for the next stripe.
        volume_.requireInside(deviceOffset, sb_.nodeSize);
        std::vector<std::uint8_t> copy;
        try {
            copy = volume_.read(deviceOffset, sb_.nodeSize);
        } catch (const ToolError& error) {
            lastFailure = error.what();
            continue;
        }
        if (verifyBtrfsChecksum(sb_.checksumType, copy.data(), copy.size())) {
            taken = std::move(copy);
            break;
        }
        lastFailure = "Btrfs tree block checksum mismatch";
    }
    // No copy verified; the error reported is that of the last one tried.
    if (taken.empty()) throw ToolError(lastFailure);
    // A matching checksum shows only that the bytes are intact, so the recorded address must
    // confirm that this is the block asked for.
    if (core::loadLe64(taken.data() + 48) != address) throw ToolError("Btrfs tree block records a different address");
    const bool ownId = std::equal(sb_.metadataId.begin(), sb_.metadataId.end(), taken.data() + 32);
    const bool alternateId =
        sb_.idChangeInProgress && std::equal(sb_.alternateId.begin(), sb_.alternateId.end(), taken.data() + 32);
    if (!ownId && !alternateId) throw ToolError("Btrfs tree block belongs to another filesystem");
    auto node = std::make_shared<const Node>(checkTreeBlockItems(std::move(taken), sb_.sectorSize));
    blocks_.insert(address, node, sb_.nodeSize);
    return node;
}

// Visits the items from low to high, both inclusive, depth first. The recursive calls share state,
// so the block limit, the revisit check and stop apply to the whole walk. The expected level falls
// by one per step, which bounds the recursion. A visitor must copy item bytes it needs after it
// returns.
void BtrfsReader::walkTree(std::uint64_t address, std::uint8_t level, const Key& low, const Key& high,
                           TreeWalkState& state, const ItemVisitor& visitor, const std::optional<Key>& parentKey,
                           const std::optional<Key>& nextKey) {
    core::throwIfCancelledAtInterval("reading Btrfs tree");
    // The address is recorded before the block is read, so a pointer back to an ancestor fails
    // here instead of recursing.
    if (++state.count > kMaxWalkBlocks || !state.visited.insert(address).second) {
        throw ToolError("Btrfs tree traversal exceeds 65,536 blocks or revisits a block");
    }
    if (state.log != nullptr) state.log->push_back(address);
    const std::shared_ptr<const Node> node = readTreeBlock(address);
    if (node->level != level) throw ToolError("Btrfs tree block level disagrees with its parent");
    const std::uint32_t n = node->itemCount;
    if (n > 0) {
        // A child's first key may equal its parent key, but its last must stay below the next
        // sibling's; the skip in the loop relies on that.
        if (parentKey && node->key(0) < *parentKey) throw ToolError("Btrfs child block begins before its parent key");
        if (nextKey && node->key(n - 1) >= *nextKey) {
            throw ToolError("Btrfs child block extends past its parent's next key");
        }
    }
    for (std::uint32_t i = 0; i < n && !state.stop; ++i) {
        const Key key = node->key(i);
        if (high < key) return;
        if (node->level > 0) {
            const bool hasNext = i + 1 < n;
            // Keys under child i are below key i + 1, so the child is skipped unless that key is
            // above low. With keys 10, 20, 30 and low = high = 20, child 0 is skipped, child 1 is
            // entered and key 30 ends the loop.
            if (hasNext && !(low < node->key(i + 1))) continue;
            walkTree(node->child(i), static_cast<std::uint8_t>(level - 1), low, high, state, visitor, key,
                     hasNext ? std::optional<Key>(node->key(i + 1)) : std::nullopt);
        } else if (!(key < low)) {
            if (!visitor(key, node->itemData(i), node->itemSize(i))) state.stop = true;
        }
    }
}

void BtrfsReader::visitRange(const TreeRoot& root, const Key& low, const Key& high, const ItemVisitor& visitor) {
    TreeWalkState state;
    walkTree(root.blockAddress, root.level, low, high, state, visitor, std::nullopt, std::nullopt);
}

// Leaves output untouched when the key is absent.
bool BtrfsReader::search(const TreeRoot& root, const Key& key, std::vector<std::uint8_t>& output) {
    bool found = false;
    visitRange(root, key, key, [&](const Key&, const std::uint8_t* item, std::uint32_t size) {
        output.assign(item, item + size);
        found = true;
        return false;
    });
    return found;
}

TreeRoot BtrfsReader::tree(std::uint64_t id) {
    if (const auto cached = trees_.find(id); cached != trees_.end()) return cached->second;
    if (trees_.size() >= kMaxTrees) throw ToolError("Btrfs reader limit of 1,024 trees exceeded");
    std::vector<std::uint8_t> item;
    bool found = false;
    // The visitor keeps going, so the root item with the highest offset wins: of offsets 0 and 90,
    // the one at 90 is parsed.
    visitRange(rootTree_, {id, kRootItem, 0}, {id, kRootItem, kAllOnes},
               [&](const Key&, const std::uint8_t* bytes, std::uint32_t size) {
                   item.assign(bytes, bytes + size);
                   found = true;
                   return true;
               });
    if (!found) throw ToolError("Btrfs root tree has no root item for tree " + std::to_string(id));
    const TreeRoot root = parseRootItem(item.data(), static_cast<std::uint32_t>(item.size()));
    trees_.emplace(id, root);
    return root;
}

}  // namespace ovl::fs::btrfs
