// The filesystem reader of NTFS 3.0 and 3.1 volumes: the whole file table is parsed at open into
// a record map and a children map; listings, streams and layouts are answered from memory.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fs/filesystem_reader.h"
#include "fs/ntfs/ntfs_boot_sector.h"
#include "fs/ntfs/ntfs_budgets.h"
#include "fs/ntfs/ntfs_entry.h"
#include "fs/ntfs/ntfs_name.h"
#include "fs/volume_source.h"
#include "image/image_source.h"
#include "volumes/image_volume.h"

namespace ovl::fs::ntfs {

inline constexpr std::uint64_t kMaxMftBytes = std::uint64_t{256} << 20;
inline constexpr std::uint64_t kMinRecordCount = 16;
inline constexpr std::uint64_t kMaxRecordCount = 100000;
inline constexpr std::uint64_t kMaxMftBitmapBytes = std::uint64_t{1} << 20;
inline constexpr std::uint64_t kMaxClusterBitmapBytes = std::uint64_t{64} << 20;
inline constexpr std::uint64_t kUpcaseBytes = 131072;
inline constexpr std::uint64_t kMaxResidentBytes = std::uint64_t{128} << 20;
inline constexpr std::uint64_t kMaxMetadataPiece = std::uint64_t{1} << 20;
inline constexpr std::uint64_t kMaxLayoutSteps = 2000000;

inline constexpr std::uint32_t kMftRecord = 0;
inline constexpr std::uint32_t kVolumeRecord = 3;
inline constexpr std::uint32_t kRootRecord = 5;
inline constexpr std::uint32_t kBitmapRecord = 6;
inline constexpr std::uint32_t kUpcaseRecord = 10;
inline constexpr std::uint32_t kFirstUserRecord = 16;
// The reader's text for a read outside its volume.
inline constexpr const char* kOutsideVolume = "NTFS read outside volume";

// "NTFS" when the volume's first 512 bytes carry the NTFS OEM identifier.
std::string probeNtfs(const fs::VolumeSource& volume);

std::unique_ptr<fs::FilesystemReader> createNtfsReader(image::ImageSource& image, volumes::ImageVolume volume);

// One name of a record under a directory.
struct NtfsChild {
    std::uint32_t record = 0;
    std::uint64_t parentReference = 0;
    std::u16string name;
    std::uint32_t nameSpace = 0;
};

class NtfsReader final : public fs::FilesystemReader {
public:
    // Parses the boot sector, the file table and its system streams; throws the open messages.
    NtfsReader(image::ImageSource& image, volumes::ImageVolume volume);

    fs::ImageFile rootEntry() override;
    std::string pathNotFound(const std::string& path, const std::string& prefix) override;
    std::vector<fs::ImageFile> list(const fs::ImageFile& directory) override;
    fs::FileLayout layout(const fs::ImageFile& file) override;
    std::vector<fs::ImageFile> namedStreams(const fs::ImageFile& file) override;
    std::vector<sources::BadRegion> allocatedRanges() override;
    std::string filesystemName() override;
    fs::EntryProperties properties(const fs::ImageFile& file) override;
    std::string browseNote() override;

    std::vector<std::uint8_t> readMetadataStream(const NtfsStream& stream, std::uint64_t offset, std::uint64_t length);
    // The attributes of record `number`, its update sequence applied.
    std::vector<NtfsAttribute> readFileRecord(std::uint64_t number, std::vector<std::uint8_t>* fixed = nullptr);
    // The single unnamed attribute of `type`, decoded.
    NtfsStream systemStream(const std::vector<NtfsAttribute>& attributes, std::uint32_t type);
    void checkSystemStreamAllocated(const NtfsStream& stream) const;

    const std::map<std::uint32_t, NtfsEntry>& records() const { return records_; }
    const std::map<std::uint32_t, std::vector<NtfsChild>>& children() const { return children_; }
    const NtfsGeometry& geometry() const { return geometry_; }
    const NtfsStream& fileTableStream() const { return mft_; }
    std::uint64_t recordCount() const { return recordCount_; }

private:
    NtfsRecordContext recordContext();
    void readFileTable(const std::vector<std::uint8_t>& mftBitmap);
    void buildChildren();
    bool clusterAllocated(std::uint64_t cluster) const;
    const NtfsEntry& entryOf(std::uint64_t identity) const;

    fs::VolumeSource volume_;
    NtfsGeometry geometry_;
    std::uint64_t recordCount_ = 0;
    NtfsStream mft_;
    std::vector<std::uint8_t> clusterBitmap_;
    NtfsUpcase upcase_;
    std::map<std::uint32_t, NtfsEntry> records_;
    std::map<std::uint32_t, std::vector<NtfsChild>> children_;
    // The entries of the last listing whose names were escaped, for the browse note.
    std::vector<std::string> lastEscapedNames_;
    NtfsBudgets budgets_;
    std::uint64_t residentBytes_ = 0;
};

}  // namespace ovl::fs::ntfs
