// The volumes of one partition map as its parser finds them, with the checks every map shares:
// inside the image, at most 256, no overlaps. Holds the sector size in force, which a map may
// lower to 512 while it is parsed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "image/image_source.h"
#include "volumes/image_volume.h"

namespace ovl::volumes {

inline constexpr std::size_t kMaxImageVolumes = 256;

class PartitionCollector {
public:
    PartitionCollector(image::ImageSource& image, std::uint32_t sectorSize) : image_(image), sectorSize_(sectorSize) {}

    image::ImageSource& image() { return image_; }
    std::uint32_t sectorSize() const { return sectorSize_; }
    void useSectorSize(std::uint32_t sectorSize) { sectorSize_ = sectorSize; }
    // Whole sectors of the sector size in force.
    std::uint64_t sectorCount() const { return image_.size() / sectorSize_; }
    const std::vector<ImageVolume>& volumes() const { return volumes_; }

    // A partition of `count` sectors from `first`: throws "partition outside image bounds",
    // "too many partitions" or "overlapping image partitions"; appends it, numbered.
    void addPartitionVolume(std::uint64_t first, std::uint64_t count);

    // A byte range the caller has bounded already; throws `overlapMessage` when it overlaps a
    // volume found before, else appends it, numbered.
    void addVolume(std::uint64_t offset, std::uint64_t length, const char* overlapMessage);

    std::vector<ImageVolume> take() { return std::move(volumes_); }

private:
    image::ImageSource& image_;
    std::uint32_t sectorSize_;
    std::vector<ImageVolume> volumes_;
};

}  // namespace ovl::volumes
