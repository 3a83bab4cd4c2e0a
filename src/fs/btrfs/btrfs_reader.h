// The filesystem reader of single-device Btrfs volumes: checked superblock and chunk map, tree
// blocks from the first mirror that verifies (cached up to a byte budget), the default
// subvolume as the root, subvolumes and snapshots as directories, inline, regular, preallocated
// and zlib/zstd-compressed extents. It reads metadata only and never writes.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/tool_error.h"
#include "fs/bounded_cache.h"
#include "fs/btrfs/btrfs_chunk_map.h"
#include "fs/btrfs/btrfs_key.h"
#include "fs/btrfs/btrfs_records.h"
#include "fs/btrfs/btrfs_superblock.h"
#include "fs/btrfs/btrfs_tree_block.h"
#include "fs/filesystem_reader.h"
#include "fs/volume_source.h"
#include "image/image_source.h"
#include "volumes/image_volume.h"

namespace ovl::fs::btrfs {

inline constexpr std::uint64_t kMaxCachedTreeBytes = std::uint64_t{256} << 20;
inline constexpr std::uint64_t kMaxWalkBlocks = 65536;
inline constexpr std::size_t kMaxTrees = 1024;
inline constexpr std::size_t kMaxIdentities = 200000;
inline constexpr std::size_t kMaxCachedValidations = 200000;
inline constexpr std::size_t kMaxDirectoryEntries = 100000;
inline constexpr std::uint64_t kMaxFileExtents = 1000000;
inline constexpr std::uint64_t kMaxListingExtents = 2000000;
inline constexpr std::size_t kMaxExtentMemo = 100000;
inline constexpr std::uint64_t kMaxExtentTreeItems = 1000000;
inline constexpr std::size_t kMaxAllocationRanges = 1000000;
inline constexpr std::uint64_t kMaxInlineExtent = 65536;

// A listing that validated more extents than one listing may: it fails the whole listing and
// never becomes an entry's reason.
class ListBudgetError : public ToolError {
public:
    explicit ListBudgetError(const std::string& message) : ToolError(message) {}
};

// What an ImageFile's identity stands for: an inode of a tree (kind 0), or a subvolume entry
// whose root reference does not lead back to its directory (kind 1, listed as empty).
struct BtrfsEntryKey {
    std::uint64_t kind = 0;
    std::uint64_t tree = 0;
    std::uint64_t inode = 0;
    std::uint64_t index = 0;

    friend auto operator<=>(const BtrfsEntryKey&, const BtrfsEntryKey&) = default;
};

// One run of a file's bytes, in file order.
struct Piece {
    std::uint64_t fileOffset = 0;
    std::uint64_t length = 0;
    std::uint64_t diskAddress = 0;
    std::uint64_t diskLength = 0;
    std::uint64_t extentOffset = 0;
    std::uint64_t decodedSize = 0;
    std::size_t chunkIndex = 0;
    std::uint32_t kind = 0;
    std::uint8_t compression = 0;
};

inline constexpr std::uint32_t kPieceHole = 0;
inline constexpr std::uint32_t kPiecePlain = 1;
inline constexpr std::uint32_t kPieceCompressed = 2;

using ItemVisitor = std::function<bool(const Key&, const std::uint8_t*, std::uint32_t)>;

struct TreeWalkState {
    std::set<std::uint64_t> visited;
    std::uint64_t count = 0;
    bool stop = false;
    std::vector<std::uint64_t>* log = nullptr;
};

// "Btrfs" or empty (see probeBtrfs).
std::unique_ptr<fs::FilesystemReader> createBtrfsReader(image::ImageSource& image, volumes::ImageVolume volume);

class BtrfsReader final : public fs::FilesystemReader {
public:
    // Opens the volume: superblock, chunk map, default subvolume and its root; throws the refusals.
    BtrfsReader(image::ImageSource& image, volumes::ImageVolume volume);

    fs::ImageFile rootEntry() override { return defaultSubvolumeRoot(); }
    std::string pathNotFound(const std::string& path, const std::string& prefix) override;
    std::vector<fs::ImageFile> list(const fs::ImageFile& directory) override;
    fs::FileLayout layout(const fs::ImageFile& file) override;
    std::vector<sources::BadRegion> allocatedRanges() override;
    std::string filesystemName() override;
    std::string browseNote() override;

    // Shared so that a block stays usable when the cache is emptied.
    std::shared_ptr<const Node> readTreeBlock(std::uint64_t address);
    void walkTree(std::uint64_t address, std::uint8_t level, const Key& low, const Key& high, TreeWalkState& state,
                  const ItemVisitor& visitor, const std::optional<Key>& parentKey, const std::optional<Key>& nextKey);
    void visitRange(const TreeRoot& root, const Key& low, const Key& high, const ItemVisitor& visitor);
    bool search(const TreeRoot& root, const Key& key, std::vector<std::uint8_t>& output);
    // A copy of the cached root of a tree, found through its root item.
    TreeRoot tree(std::uint64_t id);

    std::uint64_t entryIdentity(const BtrfsEntryKey& key);
    InodeItem inodeItem(std::uint64_t tree, std::uint64_t inode);
    fs::ImageFile makeImageFile(std::uint64_t tree, std::uint64_t inode, const std::string& path, bool directoryHint,
                                std::uint64_t* listingBudget);
    fs::ImageFile defaultSubvolumeRoot();
    bool rootRefMatches(std::uint64_t parentTree, std::uint64_t directory, std::uint64_t childTree,
                        std::span<const std::uint8_t> name);

    std::vector<Piece> pieces(std::uint64_t tree, std::uint64_t inode, std::uint64_t fileSize,
                              std::vector<std::uint8_t>* inlineOutput, bool* inlineSeen, std::uint64_t* listingBudget);
    bool isExtentAllocated(std::uint64_t address, std::uint64_t length);

    const BtrfsSuperblock& superblock() const { return sb_; }
    const BtrfsChunkMap& chunkMap() const { return chunks_; }
    std::uint64_t defaultSubvolume() const { return defaultSubvolume_; }

private:
    void loadChunkTree();
    void findDefaultSubvolume();
    const BtrfsEntryKey& identityKey(std::uint64_t identity) const;
    void listDirectoryItem(std::uint64_t tree, std::uint64_t directory, const std::string& directoryPath,
                           const Key& key, const std::uint8_t* item, std::uint32_t size, std::set<std::string>& names,
                           std::vector<fs::ImageFile>& entries, std::uint64_t& budget);
    void addFileExtent(const Key& key, const std::uint8_t* item, std::uint32_t size, std::vector<Piece>& out,
                       std::uint64_t& count, bool& inlineSeen, std::uint64_t& nextExpected,
                       std::vector<std::uint8_t>* inlineOutput, std::uint64_t* listingBudget);
    void addAllocation(std::vector<sources::BadRegion>& ranges, std::uint64_t volumeOffset, std::uint64_t length) const;

    fs::VolumeSource volume_;
    BtrfsSuperblock sb_;
    std::uint64_t defaultSubvolume_ = kTopFileTree;
    BtrfsChunkMap chunks_;
    TreeRoot rootTree_;
    std::vector<std::uint64_t> chunkTreeBlocks_;
    fs::BoundedCache<std::uint64_t, std::shared_ptr<const Node>, fs::WhenFull::kClearAll> blocks_{fs::kNoEntryLimit,
                                                                                                  kMaxCachedTreeBytes};
    std::map<std::uint64_t, TreeRoot> trees_;
    std::map<BtrfsEntryKey, std::uint64_t> identityMap_;
    std::vector<BtrfsEntryKey> identities_;
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::string> validations_;
    std::map<std::pair<std::uint64_t, std::uint64_t>, bool> extentMemo_;
};

}  // namespace ovl::fs::btrfs
