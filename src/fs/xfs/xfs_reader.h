// The filesystem reader of XFS volumes (superblock versions 4 and 5): allocation group headers
// and their free-space and inode btrees read on demand and cached, files mapped from extent
// lists and extent btrees, directories of every format listed from their data blocks. It never
// replays the log and never writes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fs/bounded_cache.h"
#include "fs/filesystem_reader.h"
#include "fs/volume_source.h"
#include "fs/xfs/xfs_allocation_group.h"
#include "fs/xfs/xfs_extent.h"
#include "fs/xfs/xfs_inode.h"
#include "fs/xfs/xfs_superblock.h"
#include "image/image_source.h"
#include "volumes/image_volume.h"

namespace ovl::fs::xfs {

inline constexpr std::size_t kMaxCachedGroups = 64;
inline constexpr std::uint64_t kMaxCachedRecords = 1000000;
inline constexpr std::size_t kMaxCachedInodes = 100000;
inline constexpr std::uint64_t kMaxCachedInodeBytes = std::uint64_t{64} << 20;
inline constexpr std::size_t kMaxBtreeBlocks = 65535;
inline constexpr std::uint64_t kMaxBtreeRecords = 1000000;
inline constexpr std::size_t kMaxExtents = 1000000;
inline constexpr std::uint64_t kMaxLayoutRuns = 2000000;
// The reader's text for a read outside its volume.
inline constexpr const char* kOutsideVolume = "XFS read outside volume";

// "XFS" when the volume starts with a plausible XFS superblock, else empty.
std::string probeXfs(const fs::VolumeSource& volume);

std::unique_ptr<fs::FilesystemReader> createXfsReader(image::ImageSource& image, volumes::ImageVolume volume);

class XfsReader final : public fs::FilesystemReader {
public:
    // Checks the superblock and reads the root inode; throws the refusals of an XFS volume.
    XfsReader(image::ImageSource& image, volumes::ImageVolume volume);

    fs::ImageFile rootEntry() override;
    std::string pathNotFound(const std::string& path, const std::string& prefix) override;
    std::string pathTooDeep() override;
    std::vector<fs::ImageFile> list(const fs::ImageFile& directory) override;
    fs::FileLayout layout(const fs::ImageFile& file) override;
    std::vector<sources::BadRegion> allocatedRanges() override;
    std::string filesystemName() override;
    std::string browseNote() override;

    // A cached group; a group whose headers failed throws its stored error on every use.
    Ag& ag(std::uint32_t group);
    const std::vector<FreeExtent>& freeExtents(std::uint32_t group);
    const std::vector<Chunk>& chunks(std::uint32_t group);
    // The volume byte offset of a group block; throws when it is outside the group.
    std::uint64_t agBlockOffset(std::uint32_t group, std::uint64_t groupBlock) const;
    // Cached within kMaxCachedInodes and kMaxCachedInodeBytes (emptied whole when full): a
    // reference stays valid only until the next readInode.
    const Inode& readInode(std::uint64_t number);
    std::vector<Extent> extents(const Inode& inode);
    fs::FileLayout mapFileLayout(const Inode& inode);
    fs::ImageFile makeImageFile(std::uint64_t number, const std::string& path);

    const XfsSuperblock& superblock() const { return sb_; }

private:
    using RecordVisitor = std::function<void(const std::uint8_t* record)>;

    void readAgHeaders(std::uint32_t group, Ag& ag);
    void shortTree(std::uint32_t group, const Ag& ag, std::uint32_t root, std::uint32_t levels, std::uint32_t magic,
                   std::size_t recordSize, std::size_t keySize, const RecordVisitor& visit);
    void chargeRecordCache(std::uint32_t group, std::uint64_t records);
    void dropGroup(std::map<std::uint32_t, Ag>::iterator group);
    // The group and group block of a filesystem block address, checked to be inside a group and
    // after its headers.
    std::pair<std::uint32_t, std::uint32_t> checkedAddress(std::uint64_t fsBlock) const;
    void parseBmbtRecord(const std::uint8_t* record, std::vector<Extent>& out) const;
    void visitBmbtBlock(const Inode& inode, std::uint64_t address, std::uint32_t level,
                        std::set<std::uint64_t>& visited, std::vector<Extent>& out);
    // The bytes of directory block `index` and its address in 512-byte units; empty when the
    // block is a hole.
    std::vector<std::uint8_t> readDirectoryBlock(const std::vector<Extent>& extents, std::uint64_t index,
                                                 std::uint64_t& address);

    fs::VolumeSource volume_;
    XfsSuperblock sb_;
    std::uint64_t cachedRecords_ = 0;
    std::map<std::uint32_t, Ag> groups_;
    fs::BoundedCache<std::uint64_t, Inode, fs::WhenFull::kClearAll> inodes_{kMaxCachedInodes, kMaxCachedInodeBytes};
};

}  // namespace ovl::fs::xfs
