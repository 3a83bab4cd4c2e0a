// The filesystem reader of exFAT volumes (single FAT, revision 1.00): entry sets checked by
// their checksums and name hashes, files mapped cluster by cluster up to their valid length,
// the allocation map from the volume's bitmap.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fs/exfat/exfat_geometry.h"
#include "fs/exfat/exfat_upcase.h"
#include "fs/filesystem_reader.h"
#include "fs/volume_source.h"
#include "image/image_source.h"
#include "volumes/image_volume.h"

namespace ovl::fs::exfat {

inline constexpr std::uint64_t kMaxBitmapBytes = std::uint64_t{64} << 20;
inline constexpr std::uint64_t kMaxUpcaseBytes = std::uint64_t{128} << 10;
inline constexpr std::uint64_t kMaxChainPiece = std::uint64_t{1} << 20;
// The reader's text for a read outside its volume.
inline constexpr const char* kOutsideVolume = "exFAT metadata outside volume";

// "exFAT" when the volume's first 512 bytes carry the exFAT name.
std::string probeExfat(const fs::VolumeSource& volume);

std::unique_ptr<fs::FilesystemReader> createExfatReader(image::ImageSource& image, volumes::ImageVolume volume);

class ExfatReader final : public fs::FilesystemReader {
public:
    // Checks the boot region, then loads the root directory, the allocation bitmap and the
    // up-case table; throws the open messages.
    ExfatReader(image::ImageSource& image, volumes::ImageVolume volume);

    fs::ImageFile rootEntry() override;
    std::vector<fs::ImageFile> list(const fs::ImageFile& directory) override;
    void forEachEntryAgain(const fs::ImageFile& directory,
                           const std::function<void(const fs::ImageFile&)>& visit) override;
    fs::FileLayout layout(const fs::ImageFile& file) override;
    std::vector<sources::BadRegion> allocatedRanges() override;
    std::string filesystemName() override;
    fs::EntryProperties properties(const fs::ImageFile& file) override;

    // The bytes of a cluster chain: `expected` bytes (0: to the chain's end), following cluster
    // numbers when `contiguous`, the FAT otherwise, refused past `limit` bytes.
    std::vector<std::uint8_t> readExfatChain(std::uint64_t first, std::uint64_t expected, bool contiguous,
                                             std::uint64_t limit);
    // The next cluster of a FAT chain, or 0 at its end. Spends one step of the reader's budget.
    std::uint32_t nextCluster(std::uint64_t cluster);
    // Returns only for a heap cluster that the bitmap (once loaded) marks allocated.
    void requireAllocated(std::uint64_t cluster) const;
    // The volume-relative byte offset of a heap cluster; throws "invalid exFAT cluster".
    std::uint64_t clusterOffset(std::uint64_t cluster) const;

    const ExfatGeometry& geometry() const { return geometry_; }

private:
    void loadExfatSystemEntries();
    void spendStep();
    bool isAllocated(std::uint64_t cluster) const;
    // Maps the clusters of [0, valid) and returns how far the mapping got.
    std::uint64_t mapClusters(const fs::ImageFile& file, std::uint64_t valid, fs::FileLayout& layout);

    fs::VolumeSource volume_;
    ExfatGeometry geometry_;
    // Each of the two budgets holds stepBudget_ steps: the reader's own, spent by every read in
    // its life, and the one of the listings that read again what an earlier walk read
    // (forEachEntryAgain). `spending_` names the one the reads in progress spend.
    std::uint64_t stepBudget_ = 0;
    std::uint64_t steps_ = 0;
    std::uint64_t againSteps_ = 0;
    std::uint64_t* spending_ = &steps_;
    std::vector<std::uint8_t> bitmap_;
    bool bitmapLoaded_ = false;
    std::vector<std::uint8_t> root_;
    ExfatUpcase upcase_{};
};

}  // namespace ovl::fs::exfat
