// The filesystem reader of ext2, ext3 and ext4 volumes: checked superblock, group descriptors
// and bitmaps read on demand and cached, files mapped from extent trees or block pointers,
// linear and hashed directories. It never replays a journal and never writes.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fs/bounded_cache.h"
#include "fs/ext/ext_block_map.h"
#include "fs/ext/ext_inode.h"
#include "fs/ext/ext_superblock.h"
#include "fs/filesystem_reader.h"
#include "fs/volume_source.h"
#include "image/image_source.h"
#include "volumes/image_volume.h"

namespace ovl::fs::ext {

inline constexpr std::size_t kMaxCachedBitmaps = 64;
inline constexpr std::size_t kMaxCachedInodes = 100000;
inline constexpr std::uint64_t kMaxCachedInodeBytes = std::uint64_t{64} << 20;
inline constexpr std::uint64_t kMaxPayloadBlocks = 2000000;
inline constexpr std::uint8_t kBlockBitmap = 0;
inline constexpr std::uint8_t kInodeBitmap = 1;
// The reader's text for a read outside its volume.
inline constexpr const char* kOutsideVolume = "ext read outside volume";

// "ext2/3/4" when the superblock magic is where ext keeps it, else empty.
std::string probeExt(const fs::VolumeSource& volume);

std::unique_ptr<fs::FilesystemReader> createExtReader(image::ImageSource& image, volumes::ImageVolume volume);

class ExtReader final : public fs::FilesystemReader {
public:
    // Checks the superblock and reads the root inode; throws the refusals of an ext volume.
    ExtReader(image::ImageSource& image, volumes::ImageVolume volume);

    fs::ImageFile rootEntry() override;
    std::string pathNotFound(const std::string& path, const std::string& prefix) override;
    std::vector<fs::ImageFile> list(const fs::ImageFile& directory) override;
    fs::FileLayout layout(const fs::ImageFile& file) override;
    // Throws "ext lazy allocation groups require bitmap reconstruction; using the full sweep" on
    // a volume with a group whose block bitmap was never initialised.
    std::vector<sources::BadRegion> allocatedRanges() override;
    std::string filesystemName() override;
    // Names the entries of the last listing shown under another name than the one stored.
    std::string browseNote() override;

    const std::vector<std::uint8_t>& readGroupDescriptor(std::uint32_t group);
    const std::vector<std::uint8_t>& readBitmap(std::uint32_t group, std::uint8_t kind);
    bool isBlockAllocated(std::uint64_t block);
    std::vector<std::uint8_t> readMetadataBlock(std::uint64_t block);
    // Cached for the reader's life; at most kMaxCachedInodes distinct inodes per reader.
    const Inode& readInode(std::uint32_t number);
    fs::ImageFile makeImageFile(std::uint32_t number, const std::string& path);
    std::vector<BlockRun> runs(const Inode& inode);
    fs::FileLayout mapFileLayout(const Inode& inode);

    const ExtSuperblock& superblock() const { return sb_; }

private:
    // A 64-bit block number from the descriptor's low word at `offset` and its high word 32
    // bytes further on when descriptors are 64 bytes or more.
    std::uint64_t descriptorBlock(const std::vector<std::uint8_t>& descriptor, std::size_t offset) const;
    std::vector<std::uint8_t> readDirectoryBlock(const Inode& directory, const fs::FileLayout& layout,
                                                 std::uint64_t logical);

    fs::VolumeSource volume_;
    ExtSuperblock sb_;
    std::uint64_t cachedInodeBytes_ = 0;
    std::map<std::uint32_t, std::vector<std::uint8_t>> descriptors_;
    // The smallest key goes first: cheap, and predictable for a volume read group by group.
    fs::BoundedCache<std::pair<std::uint32_t, std::uint8_t>, std::vector<std::uint8_t>, fs::WhenFull::kDropLowestKey>
        bitmaps_{kMaxCachedBitmaps};
    std::map<std::uint32_t, Inode> inodes_;
    std::vector<std::string> lastNotedNames_;  // "path (note)" of the last listing
};

}  // namespace ovl::fs::ext
