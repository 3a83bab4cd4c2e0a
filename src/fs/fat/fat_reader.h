// The filesystem reader of FAT12, FAT16 and FAT32 volumes: VFAT long names and 8.3 names,
// files mapped cluster by cluster, the allocation map from the active FAT.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "fs/fat/chain_step_budget.h"
#include "fs/fat/fat_entry_heads.h"
#include "fs/fat/fat_geometry.h"
#include "fs/filesystem_reader.h"
#include "fs/volume_source.h"
#include "image/image_source.h"
#include "volumes/image_volume.h"

namespace ovl::fs::fat {

inline constexpr std::uint64_t kMaxAllocationFatBytes = std::uint64_t{64} << 20;
// The reader's text for a read outside its volume.
inline constexpr const char* kOutsideVolume = "FAT metadata outside its volume";

// "FAT" when the volume's first 512 bytes look like a FAT boot sector.
std::string probeFat(const fs::VolumeSource& volume);

std::unique_ptr<fs::FilesystemReader> createFatReader(image::ImageSource& image, volumes::ImageVolume volume);

class FatReader final : public fs::FilesystemReader {
public:
    // Reads and checks the boot sector; throws the geometry messages.
    FatReader(image::ImageSource& image, volumes::ImageVolume volume);

    fs::ImageFile rootEntry() override;
    std::vector<fs::ImageFile> list(const fs::ImageFile& directory) override;
    fs::FileLayout layout(const fs::ImageFile& file) override;
    std::vector<sources::BadRegion> allocatedRanges() override;
    std::string filesystemName() override;
    fs::EntryProperties properties(const fs::ImageFile& file) override;
    std::string browseNote() override;

    // The next cluster of a chain, or 0 at its end. Every call spends one step of the reader's
    // budget (chainStepBudget) for the reader's whole life.
    std::uint32_t nextCluster(std::uint64_t n);
    // The volume-relative byte offset of cluster n; throws "invalid FAT cluster number".
    std::uint64_t clusterOffset(std::uint64_t n) const;

    const FatGeometry& geometry() const { return geometry_; }

private:
    void mapChain(const fs::ImageFile& file, fs::FileLayout& layout);
    // Calls `visit`(n, entry value) for every data cluster of the active FAT, read in pieces.
    template <typename Visit>
    void forEachFatEntry(const char* cancelStep, Visit visit);
    // The entries of one directory, decoded from its region or chain.
    std::vector<fs::ImageFile> readDirectory(const fs::ImageFile& directory);
    // Walks the whole tree once, before the first listing or layout, so that every command meets
    // the same entries and the walk always starts with the same steps spent.
    void gatherHeads();
    const std::vector<std::uint8_t>& inbound();
    struct SharedCluster {
        std::string other;   // empty, or whose data the cluster also holds
        bool owned = false;  // another entry starts at the cluster, so its bytes are that entry's
    };
    // Whether the cluster at `index` of `file`'s chain belongs to another entry or chain too.
    SharedCluster sharedWith(const fs::ImageFile& file, std::uint32_t cluster, std::size_t index);

    fs::VolumeSource volume_;
    FatGeometry geometry_;
    std::uint64_t stepBudget_ = kMinChainSteps;
    std::uint64_t steps_ = 0;
    // The part of the FAT the last chain step read: a file's chain mostly walks forward through
    // it, so one image read serves thousands of steps.
    std::vector<std::uint8_t> fatPiece_;
    std::uint64_t fatPieceStart_ = 0;  // FAT-relative
    // Cross-linked chains: where every entry of the volume starts. When the walk could not read
    // every entry within the reader's budgets, `headsIncomplete_` says why, and no file is taken
    // to be whole.
    FatEntryHeads heads_;
    bool headsGathered_ = false;
    std::string headsIncomplete_;
    // Per cluster, how many FAT entries lead to it (0, 1, or 2 for two or more); read once, when
    // the first file is mapped. Stays empty when the FAT cannot be read whole.
    std::vector<std::uint8_t> inbound_;
    bool inboundRead_ = false;
    // The entries of the last listing whose names carry a note, for the browse note.
    std::vector<std::string> lastNotedNames_;
};

}  // namespace ovl::fs::fat
