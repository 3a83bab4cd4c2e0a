// The filesystem reader of APFS containers: the newest complete checkpoint, its object maps and
// volume superblocks, every volume shown as one top-level folder, the space manager's allocation
// map. It reads the chosen checkpoint's state as it is, replays and repairs nothing, and does not
// show snapshots.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "fs/apfs/apfs_btree.h"
#include "fs/apfs/apfs_inode.h"
#include "fs/bounded_cache.h"
#include "fs/filesystem_reader.h"
#include "fs/volume_source.h"
#include "image/image_source.h"
#include "volumes/image_volume.h"

namespace ovl::fs::apfs {

inline constexpr std::uint64_t kMaxCachedObjectBytes = std::uint64_t{256} << 20;
inline constexpr std::size_t kMaxVisitedNodes = 65536;
inline constexpr std::uint64_t kMaxFsTreeNodes = 65536;
inline constexpr std::uint32_t kMaxDescriptorBlocks = 65536;
inline constexpr std::size_t kVolumeSlots = 100;
inline constexpr std::size_t kMaxCachedInodes = 100000;
inline constexpr std::size_t kMaxCachedBitmaps = 64;
inline constexpr std::uint64_t kMaxSpaceManagerBytes = std::uint64_t{1} << 20;
inline constexpr std::uint64_t kMaxChunks = std::uint64_t{1} << 20;
inline constexpr std::uint32_t kMaxChunkInfoBlocks = 65536;
inline constexpr std::uint64_t kContainerRootIdentity = ~std::uint64_t{0};
inline constexpr std::uint64_t kInodeMask = (std::uint64_t{1} << 56) - 1;
inline constexpr const char* kOutsideVolume = "APFS read outside its volume";

inline constexpr std::uint16_t kTypeContainer = 1;
inline constexpr std::uint16_t kTypeBTreeRoot = 2;
inline constexpr std::uint16_t kTypeBTreeNode = 3;
inline constexpr std::uint16_t kTypeSpaceManager = 5;
inline constexpr std::uint16_t kTypeChunkAddresses = 6;
inline constexpr std::uint16_t kTypeChunkInfo = 7;
inline constexpr std::uint16_t kTypeObjectMap = 11;
inline constexpr std::uint16_t kTypeCheckpointMap = 12;
inline constexpr std::uint16_t kTypeVolume = 13;
inline constexpr std::uint32_t kSubtypeObjectMap = 11;
inline constexpr std::uint32_t kSubtypeFsTree = 14;

// "APFS" when the volume starts with a checked container superblock that fits in it.
std::string probeApfs(const fs::VolumeSource& volume);

// The name's bytes (without its NUL) as a safe entry name: valid UTF-8 is kept, anything that
// cannot stand in a file name becomes %XX. Throws "unrepresentable APFS name".
std::string safeApfsName(const std::uint8_t* bytes, std::size_t length);

std::unique_ptr<fs::FilesystemReader> createApfsReader(image::ImageSource& image, volumes::ImageVolume volume);

struct Volume {
    std::uint64_t objectId = 0;
    std::uint64_t objectMapTree = 0;
    std::uint64_t rootTreeId = 0;
    std::uint64_t rootTreeAddress = 0;
    std::uint32_t index = 0;
    std::string name;
    std::string openError;
    bool hashedNames = false;
    bool caseInsensitive = false;
};

struct ObjectMapValue {
    std::uint32_t flags = 0;
    std::uint32_t size = 0;
    std::uint64_t address = 0;
};

// An extended attribute as findXattr found it: its data embedded in the record, or in a data
// stream of its own.
struct Xattr {
    bool stream = false;
    std::vector<std::uint8_t> embedded;
    std::uint64_t streamId = 0;
    std::uint64_t streamSize = 0;
};

struct ApfsChunkInfo {
    std::uint64_t firstBlock = 0;
    std::uint64_t bitmapAddress = 0;
    std::uint32_t blockCount = 0;
    std::uint32_t freeCount = 0;
};

class ApfsReader final : public fs::FilesystemReader {
public:
    // Opens the container at its newest complete checkpoint and every volume of it; throws the
    // container's refusals, while a volume that cannot be read keeps its reason instead.
    ApfsReader(image::ImageSource& image, volumes::ImageVolume volume);

    fs::ImageFile rootEntry() override;
    std::string pathNotFound(const std::string& path, const std::string& prefix) override;
    std::vector<fs::ImageFile> list(const fs::ImageFile& directory) override;
    fs::FileLayout layout(const fs::ImageFile& file) override;
    // The resource fork of an uncompressed regular file, as its one named stream.
    std::vector<fs::ImageFile> namedStreams(const fs::ImageFile& file) override;
    std::vector<sources::BadRegion> allocatedRanges() override;
    std::string filesystemName() override;
    std::string browseNote() override;

    // Objects, trees and object maps.
    Block readObject(std::uint64_t address, std::uint16_t type, std::uint64_t id);
    ObjectMapValue lookupObjectMap(std::uint64_t rootAddress, std::uint64_t id);
    std::uint64_t physicalAddress(const Volume& volume, std::uint64_t id);
    // Hands every record of (id, type) of the volume's file-system tree to `visit`, in key order.
    void fsRange(const Volume& volume, std::uint64_t id, std::uint32_t type,
                 const std::function<void(const Entry&)>& visit);

    // The volume and inode number of an entry identity; throws the volume's open error.
    std::pair<const Volume&, std::uint64_t> volumeFor(std::uint64_t identity) const;
    const Inode& inode(const Volume& volume, std::uint64_t number);
    // The entry of inode `number` at `path`; a compressed file takes its size from its
    // compression header, and an unreadable kind of compression becomes its reason.
    fs::ImageFile makeImageFile(const Volume& volume, std::uint64_t number, const std::string& path);
    // Whether the owner carries the extended attribute `name`; when it does, `found` describes it.
    bool findXattr(const Volume& volume, std::uint64_t owner, const std::string& name, Xattr& found);

    // File layout: a data stream's extents as segments, holes sparse, free blocks missing.
    fs::FileLayout mapStream(const Volume& volume, std::uint64_t streamId, std::uint64_t size, bool sparse);
    // The compression header of a compressed file: (type, uncompressed size); `header` is left
    // describing the attribute that holds it.
    std::pair<std::uint32_t, std::uint64_t> readDecmpfs(const Volume& volume, std::uint64_t number, Xattr& header);
    fs::FileLayout mapCompressedFile(const Volume& volume, const Inode& inode, std::uint64_t size);

    // The space manager and the allocation map.
    void loadSpaceManager();
    bool hasAllocationMap();
    ApfsChunkInfo readChunkInfo(std::uint64_t chunk);
    Block readBitmapBlock(std::uint64_t address);
    // Whether block `block` is free; an unreadable chunk joins `failedChunks`, counts as
    // allocated and is noted once in the layout's detail.
    bool isBlockFree(std::uint64_t block, std::set<std::uint64_t>& failedChunks, fs::FileLayout& layout);

    const std::vector<Volume>& volumes() const { return volumes_; }
    bool usedBlockZero() const { return usedBlockZero_; }
    std::uint64_t checkpointXid() const { return checkpointXid_; }
    std::uint32_t blockSize() const { return blockSize_; }
    std::uint64_t blockCount() const { return blockCount_; }
    const std::vector<std::uint64_t>& checkpointMaps() const { return checkpointMaps_; }

private:
    struct FsWalk;

    void checkBlockBounds(std::uint64_t address, std::uint64_t blocks) const;
    std::vector<std::uint8_t> readBlocks(std::uint64_t address, std::uint64_t blocks);
    void scanCheckpoints(const std::vector<std::uint8_t>& blockZero);
    void adoptSuperblock(const std::vector<std::uint8_t>& superblock);
    void openVolume(Volume& volume);
    void nameVolumesUniquely();
    void walkFsTree(FsWalk& walk, const Block& node, int expectedLevel, bool root);
    void loadSpaceManagerOnce();
    std::vector<fs::ImageFile> listContainerRoot();
    std::vector<fs::ImageFile> listDirectory(const fs::ImageFile& directory);
    fs::FileLayout mapCompressedFork(const Volume& volume, const Inode& inode, std::uint64_t size);

    fs::VolumeSource volume_;
    std::uint32_t blockSize_ = 0;
    std::uint64_t blockCount_ = 0;
    std::uint64_t checkpointXid_ = 0;
    std::uint64_t descriptorFirst_ = 0;
    std::uint32_t descriptorBlocks_ = 0;
    std::uint64_t dataFirst_ = 0;
    std::uint32_t dataBlocks_ = 0;
    std::uint64_t objectMapTree_ = 0;
    std::vector<std::uint8_t> superblock_;
    std::vector<std::uint64_t> checkpointMaps_;
    bool usedBlockZero_ = false;
    std::vector<Volume> volumes_;

    // Oldest first, whatever was used since: simple and bounded.
    fs::BoundedCache<std::uint64_t, Block, fs::WhenFull::kDropOldest, std::unordered_map> objects_{
        fs::kNoEntryLimit, kMaxCachedObjectBytes};

    fs::BoundedCache<std::uint64_t, Inode, fs::WhenFull::kClearAll, std::unordered_map> inodes_{kMaxCachedInodes};

    bool spaceManagerTried_ = false;
    bool spaceManagerReady_ = false;
    std::string spaceManagerError_;
    std::uint32_t blocksPerChunk_ = 0;
    std::uint32_t chunksPerInfoBlock_ = 0;
    std::uint32_t infoBlocksPerAddressBlock_ = 0;
    std::uint32_t infoBlockCount_ = 0;
    std::uint64_t chunkCount_ = 0;
    bool usesAddressBlocks_ = false;
    std::vector<std::uint64_t> addressTable_;
    fs::BoundedCache<std::uint64_t, Block, fs::WhenFull::kDropLowestKey> bitmaps_{kMaxCachedBitmaps};
};

}  // namespace ovl::fs::apfs
