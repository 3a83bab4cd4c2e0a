// The filesystem reader of HFS+, HFSX and plain HFS volumes (also HFS+ inside an HFS wrapper):
// the whole catalog is loaded at open from the B-trees' leaf chains, forks are completed from
// the extents-overflow tree, resource forks are offered as a named stream, and the allocation
// map comes from the volume's bitmap. No journal is replayed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fs/filesystem_reader.h"
#include "fs/hfs/hfs_catalog.h"
#include "fs/hfs/hfs_fork.h"
#include "fs/volume_source.h"
#include "image/image_source.h"
#include "volumes/image_volume.h"

namespace ovl::fs::hfs {

inline constexpr std::uint64_t kMaxForkRead = std::uint64_t{8} << 20;
inline constexpr std::uint64_t kBitmapPiece = std::uint64_t{1} << 20;
inline constexpr std::uint32_t kMaxBitmapBlocks = 536870912;  // a 64 MiB bitmap
inline constexpr std::uint64_t kMaxPayloadSteps = 2000000;
inline constexpr const char* kResourceForkStream = "com.apple.ResourceFork";
// The reader's text for a read outside its volume.
inline constexpr const char* kOutsideVolume = "HFS read outside volume";

// "HFS+", "HFSX" or "HFS" (also for a wrapper) by the signature at 1024, or empty.
std::string probeHfs(const fs::VolumeSource& volume);

std::unique_ptr<fs::FilesystemReader> createHfsReader(image::ImageSource& image, volumes::ImageVolume volume);

class HfsReader final : public fs::FilesystemReader {
public:
    // Reads the volume header, the extents-overflow tree, the bitmap and the whole catalog;
    // throws the open messages.
    HfsReader(image::ImageSource& image, volumes::ImageVolume volume);

    fs::ImageFile rootEntry() override;
    std::optional<fs::ImageFile> findChild(const fs::ImageFile& directory, const std::string& path) override;
    std::string pathNotFound(const std::string& path, const std::string& prefix) override;
    std::vector<fs::ImageFile> list(const fs::ImageFile& directory) override;
    fs::FileLayout layout(const fs::ImageFile& file) override;
    std::vector<fs::ImageFile> namedStreams(const fs::ImageFile& file) override;
    std::vector<sources::BadRegion> allocatedRanges() override;
    std::string filesystemName() override;
    fs::EntryProperties properties(const fs::ImageFile& file) override;

    // Up to kMaxForkRead bytes of a completed fork.
    std::vector<std::uint8_t> readFork(const Fork& fork, std::uint64_t offset, std::uint64_t length);

private:
    // The volume read and its header: the HFS+ volume a plain HFS wrapper embeds, else the volume.
    // (A constructor, not an aggregate, so that a braced volume never reads as a Start.)
    struct Start {
        Start(volumes::ImageVolume v, std::vector<std::uint8_t> h) : volume(std::move(v)), header(std::move(h)) {}
        volumes::ImageVolume volume;
        std::vector<std::uint8_t> header;
    };
    static Start findStart(image::ImageSource& image, volumes::ImageVolume volume);
    HfsReader(image::ImageSource& image, Start start);

    void loadOverflow(const Fork& fork);
    void loadCatalog(const Fork& fork);
    bool isAllocated(std::uint64_t block) const;
    const HfsEntry& entryOf(const fs::ImageFile& file) const;
    fs::ImageFile makeImageFile(std::uint32_t id, const std::string& path) const;

    fs::VolumeSource volume_;
    HfsGeometry geometry_;
    std::uint64_t allocationStart_ = 0;
    std::string name_;
    std::vector<std::uint8_t> bitmap_;
    bool bitmapLoaded_ = false;
    HfsOverflowMap overflow_;
    HfsCatalog catalog_;
    HfsChildren children_;
};

}  // namespace ovl::fs::hfs
