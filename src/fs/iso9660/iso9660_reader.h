// The filesystem reader of ISO 9660 volumes with 2048-byte blocks: plain names, Joliet names or
// Rock Ridge names (the richest tree the disc carries is served), relocated directories,
// multi-extent files, and the allocation found by walking the directory trees. It never writes.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fs/filesystem_reader.h"
#include "fs/iso9660/iso9660_descriptors.h"
#include "fs/iso9660/iso9660_records.h"
#include "fs/iso9660/iso9660_system_use.h"
#include "fs/volume_source.h"
#include "image/image_source.h"
#include "volumes/image_volume.h"

namespace ovl::fs::iso9660 {

inline constexpr std::uint32_t kNamingPlain = 0;
inline constexpr std::uint32_t kNamingJoliet = 1;
inline constexpr std::uint32_t kNamingRockRidge = 2;
inline constexpr std::size_t kMaxFilePieces = 10000;
inline constexpr std::size_t kMaxMultiExtentFiles = 10000;
inline constexpr std::size_t kMaxMultiExtentPieces = 1000000;
inline constexpr int kMaxTreeDepth = 64;
inline constexpr std::size_t kMaxAllocationEntries = 100000;
inline constexpr std::size_t kMaxRawAllocationRanges = 1000000;
inline constexpr const char* kOutsideVolume = "ISO 9660 metadata outside its volume";

// "ISO 9660" when the volume holds a primary volume descriptor first, else empty.
std::string probeIso9660(const fs::VolumeSource& volume);

std::unique_ptr<fs::FilesystemReader> createIso9660Reader(image::ImageSource& image, volumes::ImageVolume volume);

// One directory entry while its records are read.
struct IsoEntry {
    std::string name;
    std::string reason;  // the first reason it cannot be extracted
    bool directory = false;
    bool dataless = false;  // a Rock Ridge symbolic link or special file
    bool hidden = false;    // associated files and relocated directories' own records
    bool allocationKnown = true;
    std::uint32_t flags = 0;
    std::vector<IsoPiece> pieces;
    std::vector<IsoPiece> continuationAreas;
    std::uint64_t size = 0;
    std::uint64_t firstExtent = 0;
    std::int64_t modified = 0;
};

class Iso9660Reader final : public fs::FilesystemReader {
public:
    // Reads the descriptor set, picks the naming tree; throws the refusals of an ISO 9660 volume.
    Iso9660Reader(image::ImageSource& image, volumes::ImageVolume volume);

    fs::ImageFile rootEntry() override;
    std::string pathNotFound(const std::string& path, const std::string& prefix) override;
    std::string pathTooDeep() override;
    std::vector<fs::ImageFile> list(const fs::ImageFile& directory) override;
    fs::FileLayout layout(const fs::ImageFile& file) override;
    std::vector<sources::BadRegion> allocatedRanges() override;
    std::string filesystemName() override;
    std::string browseNote() override;

    // The bytes of a directory extent; `label` ("root directory" or "directory") names it in
    // the refusals.
    std::vector<std::uint8_t> readDirectoryExtent(std::uint64_t extent, std::uint64_t size, const std::string& label);
    void parseSystemUse(const std::uint8_t* area, std::size_t length, RockRidgeInfo& info, std::uint64_t& budget);
    // The entries of a directory in record order; `continuationSink`, when given, receives the
    // continuation areas of the directory's own and parent records.
    std::vector<IsoEntry> listEntries(const fs::ImageFile& directory, std::vector<IsoPiece>* continuationSink);

    std::uint32_t namingTree() const { return namingTree_; }
    bool hasSusp() const { return hasSusp_; }
    std::uint8_t rootSuspOffset() const { return rootSuspOffset_; }
    bool truncated() const { return set_.truncated; }

private:
    void chooseNamingTree();
    fs::ImageFile makeImageFile(const IsoEntry& entry, const fs::ImageFile& parent) const;
    void addPiece(IsoEntry& entry, std::uint32_t extent, std::uint32_t length) const;
    void checkRecordFeatures(IsoEntry& entry, const IsoRecord& record) const;
    std::uint32_t childLinkSize(std::uint32_t location);
    void registerMultiExtentFiles(const std::vector<IsoEntry>& entries);

    fs::VolumeSource volume_;
    std::uint32_t namingTree_ = kNamingPlain;
    bool hasSusp_ = false;
    std::uint8_t suspSkip_ = 0;
    std::uint8_t rootSuspOffset_ = 0;
    IsoRoot root_;
    IsoDescriptorSet set_;
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::vector<IsoPiece>> multiExtentLayouts_;
    std::size_t multiExtentPieces_ = 0;
};

}  // namespace ovl::fs::iso9660
