// The filesystem reader of FAT12, FAT16 and FAT32 volumes: VFAT long names and 8.3 names,
// files mapped cluster by cluster, the allocation map from the active FAT.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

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
    void forEachEntry(const fs::ImageFile& directory, const std::function<void(const fs::ImageFile&)>& visit) override;
    void forEachEntryAgain(const fs::ImageFile& directory,
                           const std::function<void(const fs::ImageFile&)>& visit) override;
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

protected:
    std::optional<fs::ImageFile> findChild(const fs::ImageFile& directory, const std::string& path) override;

private:
    // Chain steps taken against a budget.
    struct ChainSteps {
        std::uint64_t spent = 0;
        std::uint64_t budget = 0;
    };
    // nextCluster against `steps`.
    std::uint32_t step(std::uint64_t n, ChainSteps& steps);
    void mapChain(const fs::ImageFile& file, fs::FileLayout& layout);
    // Calls `visit`(n, entry value) for every data cluster of the active FAT, read in pieces.
    template <typename Visit>
    void forEachFatEntry(const char* cancelStep, Visit visit);
    // The entries of the directory starting at `cluster` (the root: its region or chain), decoded
    // from its region or chain, each with its name alone as its path.
    std::vector<fs::ImageFile> readDirectory(std::uint64_t cluster, bool root, ChainSteps& steps);
    // The entries of `directory` with their names alone as paths, after the walk of the volume,
    // read on `steps`.
    std::vector<fs::ImageFile> listNames(const fs::ImageFile& directory, ChainSteps& steps);
    // Hands `visit` each entry of `directory` with its full path, read on `steps`.
    void visitEntries(const fs::ImageFile& directory, ChainSteps& steps,
                      const std::function<void(const fs::ImageFile&)>& visit);
    // Keeps the names of `directory`'s entries that carry a note, for the browse note.
    void noteNames(const fs::ImageFile& directory, const std::vector<fs::ImageFile>& entries);
    // Reads every folder of the volume once, from the root: each folder's entries in order, then
    // its first subfolder. Calls onEntry(folder tag, entry, its place among the folder's entries)
    // for every entry read, and onFolder(folder tag, entry, its place) for each folder entry first
    // met, which gives the tag of that folder. Returns why not every folder could be read, or
    // empty.
    template <typename OnEntry, typename OnFolder>
    std::string walkVolume(OnEntry onEntry, OnFolder onFolder);
    // Walks the whole tree once, before the first listing or layout, so that every command meets
    // the same entries.
    void gatherHeads();
    // The paths of the first two entries that start at a cluster (empty where none does).
    struct Starts {
        std::string first;
        std::string second;  // empty: no second entry starts there
    };
    // Who starts at `cluster`, one of the clusters a chain can meet another entry at. The walk
    // that finds them runs once, the first time one is asked, and keeps where they stand; their
    // paths are read again from their folders for the clusters asked for, and kept for those.
    const Starts& ownersOf(std::uint32_t cluster);
    // The path of the entry at `place`, read from its folder and the folders above it.
    std::string ownerPath(FatEntryOwners::Place place);
    // The name of the entry at `ordinal` in the folder the owners' walk tagged `folder`.
    std::string ownerName(std::uint32_t folder, std::uint32_t ordinal);
    const std::vector<std::uint8_t>& inbound();
    struct SharedCluster {
        std::string other;   // empty, or whose data the cluster also holds
        bool owned = false;  // another entry starts at the cluster, so its bytes are that entry's
    };
    // Whether the cluster at `index` of `file`'s chain belongs to another entry or chain too.
    SharedCluster sharedWith(const fs::ImageFile& file, std::uint32_t cluster, std::size_t index);

    fs::VolumeSource volume_;
    FatGeometry geometry_;
    // The steps of every listing, layout and path walk the reader serves in its life.
    ChainSteps steps_;
    // The steps of the listings that read again what an earlier walk read (forEachEntryAgain).
    ChainSteps againSteps_;
    // The part of the FAT the last chain step read: a file's chain mostly walks forward through
    // it, so one image read serves thousands of steps.
    std::vector<std::uint8_t> fatPiece_;
    std::uint64_t fatPieceStart_ = 0;  // FAT-relative
    // Cross-linked chains: where every entry of the volume starts. When the walk could not read
    // every folder within its budget, `headsIncomplete_` says why, and no file is taken to be
    // whole.
    FatEntryHeads heads_;
    bool headsGathered_ = false;
    std::string headsIncomplete_;
    // Where the entries start at the clusters a chain can meet another entry at, and the folders
    // that walk read, by tag: the tag of the folder holding each, its place there and its first
    // cluster (the root is tag 0).
    struct OwnerFolder {
        std::uint32_t parent = 0;
        std::uint32_t ordinal = 0;
        std::uint32_t cluster = 0;
    };
    FatEntryOwners owners_;
    std::vector<OwnerFolder> ownerFolders_;
    bool ownersGathered_ = false;
    // Naming owners reads their folders again; it counts its steps apart from the reader's, so
    // that naming never takes the steps the commands' own reads need.
    ChainSteps namingSteps_;
    // The paths asked for so far, by cluster, the names of the folders on their way, by tag, and
    // the last folder read to name one (many owners stand in one folder).
    std::unordered_map<std::uint32_t, Starts> ownerPaths_;
    std::unordered_map<std::uint32_t, std::string> ownerFolderNames_;
    std::optional<std::uint32_t> listedFolder_;
    std::vector<fs::ImageFile> listedEntries_;
    // Per cluster, how many FAT entries lead to it (0, 1, or 2 for two or more); read once, when
    // the first file is mapped. Stays empty when the FAT cannot be read whole.
    std::vector<std::uint8_t> inbound_;
    bool inboundRead_ = false;
    // The entries of the last listing whose names carry a note, for the browse note.
    std::vector<std::string> lastNotedNames_;
};

}  // namespace ovl::fs::fat
