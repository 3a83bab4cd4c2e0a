// The filesystem reader of UDF volumes (optical discs and their images, block devices with 512
// to 4096-byte blocks): physical, sparable and metadata partitions, file entries with short,
// long or embedded allocation, the space bitmap of a cleanly closed volume checked for every
// block read.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "fs/bounded_cache.h"
#include "fs/filesystem_reader.h"
#include "fs/udf/udf_file_entry.h"
#include "fs/udf/udf_recognition.h"
#include "fs/udf/udf_volume_records.h"
#include "fs/volume_source.h"
#include "image/image_source.h"
#include "volumes/image_volume.h"

namespace ovl::fs::udf {

inline constexpr int kMaxPointerHops = 8;
inline constexpr int kMaxIntegrityExtents = 8;
inline constexpr std::uint32_t kMaxPartitionMaps = 64;
inline constexpr std::uint32_t kMaxSparingTableBytes = 56 + 0x80000;
inline constexpr std::size_t kMaxCachedEntries = 100000;
inline constexpr std::uint64_t kMaxCachedDescriptorBytes = std::uint64_t{64} << 20;
inline constexpr std::uint32_t kMaxDescriptorsPerWalk = 65536;
inline constexpr std::uint32_t kMaxContinuationExtents = 65536;
inline constexpr std::uint64_t kMaxDirectoryBytes = std::uint64_t{64} << 20;
inline constexpr std::size_t kMaxDirectoryEntries = 100000;
inline constexpr std::uint64_t kMaxBitmapBytes = std::uint64_t{64} << 20;
inline constexpr std::uint32_t kMaxBitmapPartitionBlocks = 0x20000000;
inline constexpr std::uint64_t kMinPayloadBlockBudget = 2000000;

// One allocation descriptor handed to a walk step.
struct Extent {
    std::uint32_t type = 0;  // 0 recorded, 1 allocated only, 2 neither
    std::uint32_t length = 0;
    std::uint32_t position = 0;
    std::uint16_t partitionReference = 0;
};

// A directory's bytes with, for each extent they came from, {stream offset, first logical block}.
struct Stream {
    std::vector<std::uint8_t> bytes;
    std::vector<std::pair<std::uint64_t, std::uint32_t>> extents;
};

std::unique_ptr<fs::FilesystemReader> createUdfReader(image::ImageSource& image, volumes::ImageVolume volume);

class UdfReader final : public fs::FilesystemReader {
public:
    // Opens the volume; throws the first fault found.
    UdfReader(image::ImageSource& image, volumes::ImageVolume volume);

    fs::ImageFile rootEntry() override;
    std::string pathNotFound(const std::string& path, const std::string& prefix) override;
    std::vector<fs::ImageFile> list(const fs::ImageFile& directory) override;
    fs::FileLayout layout(const fs::ImageFile& file) override;
    std::vector<sources::BadRegion> allocatedRanges() override;
    std::string filesystemName() override;
    std::string browseNote() override;

    UdfAddress translate(std::uint16_t partitionReference, std::uint32_t block) const;
    std::vector<std::uint8_t> readBlock(std::uint64_t physical);
    // The closed-volume check, then the block.
    std::vector<std::uint8_t> readMetadataBlock(const UdfAddress& address);
    Icb fileEntry(std::uint16_t partitionReference, std::uint32_t block);
    // Calls `step` with each extent until it answers false or the descriptors end.
    void walkAllocationDescriptors(std::span<const std::uint8_t> descriptors, std::uint8_t type,
                                   std::uint16_t partitionReference, const std::function<bool(const Extent&)>& step);
    Stream contents(const Icb& icb, std::uint16_t partitionReference, std::uint32_t block);
    // The partition's free-block bitmap (bit set = free), or null when it has none.
    const std::vector<std::uint8_t>* spaceBitmap(std::uint16_t partition);

    std::uint32_t blockSize() const { return blockSize_; }
    std::uint64_t blockCount() const { return blockCount_; }
    bool closed() const { return closed_; }
    const std::vector<MapEntry>& maps() const { return maps_; }

private:
    struct Descriptor {
        std::uint32_t sequenceNumber = 0;
        std::vector<std::uint8_t> bytes;
    };

    void findAnchor();
    void readSequence(std::uint32_t length, std::uint32_t location, std::map<std::uint32_t, Descriptor>& table);
    void readVolumeDescriptors(const std::vector<std::uint8_t>& anchor);
    void readLogicalVolume(const std::vector<std::uint8_t>& lvd);
    void readIntegrity(DescriptorExtent extent);
    void readPartitions(const std::map<std::uint32_t, Descriptor>& table);
    void readPartitionMaps(const std::vector<std::uint8_t>& lvd);
    void loadSparingTable(MapEntry& map);
    void loadMetadataFile(MapEntry& map, std::uint32_t location, std::uint8_t fileType);
    void readFileSet(const std::vector<std::uint8_t>& lvd);
    const UdfPartition& partition(std::uint16_t number) const;
    std::uint16_t hostMap(std::uint16_t partition, const char* missing) const;
    fs::ImageFile makeImageFile(const Icb& icb, std::uint64_t identity, std::string path, bool directoryFlag) const;
    bool loadBitmap(std::uint16_t partition, std::vector<std::uint8_t>& bitmap);
    std::vector<std::uint8_t> readSpaceDescriptorExtent(std::uint16_t partition, const SpaceExtent& extent,
                                                        std::uint64_t limit);
    bool isFree(const UdfAddress& address);

    fs::VolumeSource volume_;
    std::uint32_t blockSize_ = 0;
    std::uint64_t blockCount_ = 0;
    std::uint64_t recognitionEnd_ = 0;
    std::string name_;
    std::vector<DescriptorExtent> descriptorExtents_;
    std::vector<DescriptorExtent> integrityExtents_;
    bool closed_ = false;
    std::map<std::uint16_t, UdfPartition> partitions_;
    std::vector<MapEntry> maps_;
    std::uint16_t rootReference_ = 0;
    std::uint32_t rootBlock_ = 0;

    fs::BoundedCache<std::uint64_t, Icb, fs::WhenFull::kClearAll, std::unordered_map> entries_{
        kMaxCachedEntries, kMaxCachedDescriptorBytes};

    std::map<std::uint16_t, std::vector<std::uint8_t>> bitmaps_;
    std::map<std::uint16_t, std::string> noBitmap_;  // with the failure text, or empty when absent
    std::set<std::uint16_t> loadingBitmap_;
    std::uint64_t bitmapBytes_ = 0;
};

}  // namespace ovl::fs::udf
