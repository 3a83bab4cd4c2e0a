#include "files/volume_discovery.h"

#include "base/tool_error.h"
#include "fs/filesystem_registry.h"
#include "volumes/partition_collector.h"
#include "volumes/partition_maps.h"

namespace ovl::image {
namespace {

bool isRecognised(const std::string& filesystem) {
    return filesystem != kUnsupportedFilesystem && filesystem != kUnreadableFilesystem;
}

// The partitions of the image's partition maps, each named by the first probe that answers.
std::vector<ImageVolume> namedPartitions(ImageSource& image, std::uint32_t sectorSize) {
    std::vector<ImageVolume> partitions = readPartitionMaps(image, sectorSize);
    for (ImageVolume& volume : partitions) {
        volume.filesystem = identifyVolumeFilesystem(image, volume.offset, volume.length);
    }
    return partitions;
}

// The partitions of a recognised whole-image filesystem whose driver asks for them; a damaged
// map then only means that the whole image is the one volume.
std::vector<ImageVolume> partitionsBeside(ImageSource& image, std::uint32_t sectorSize, const ImageVolume& whole) {
    const FilesystemDriver* driver = findFilesystemDriver(whole.filesystem);
    if (driver == nullptr || !driver->partitionScan) return {};
    try {
        return namedPartitions(image, sectorSize);
    } catch (const CancelledError&) {
        throw;
    } catch (const ToolError&) {
        return {};
    }
}

}  // namespace

std::vector<ImageVolume> mergeWholeImageVolume(std::vector<ImageVolume> partitions, const ImageVolume& whole) {
    bool placed = false;
    bool namedAlready = false;
    for (ImageVolume& volume : partitions) {
        if (!placed && volume.offset == 0) {
            volume = whole;
            placed = true;
        } else if (volume.filesystem == whole.filesystem) {
            namedAlready = true;
        }
    }
    if (!placed && !namedAlready) partitions.push_back(whole);
    return partitions;
}

std::vector<ImageVolume> discoverImageVolumes(ImageSource& image, std::uint32_t sectorSize) {
    if (sectorSize != 512 && sectorSize != 2048 && sectorSize != 4096) {
        throw ToolError("unsupported partition sector size");
    }
    if (image.size() < sectorSize) throw ToolError("partition outside image bounds");
    const std::uint64_t wholeSectors = image.size() / sectorSize * sectorSize;
    const auto wholeImage = [&] {
        return ImageVolume{1, 0, wholeSectors, identifyVolumeFilesystem(image, 0, wholeSectors)};
    };

    if (!isRecognised(identifyVolumeFilesystem(image, 0, image.size()))) {
        std::vector<ImageVolume> partitions = namedPartitions(image, sectorSize);
        if (partitions.empty()) return {wholeImage()};
        return partitions;
    }
    const ImageVolume whole = wholeImage();
    std::vector<ImageVolume> merged = mergeWholeImageVolume(partitionsBeside(image, sectorSize, whole), whole);
    if (merged.empty() || merged.size() > kMaxImageVolumes) return {whole};
    for (std::size_t i = 0; i < merged.size(); ++i) merged[i].number = static_cast<std::int32_t>(i + 1);
    return merged;
}

}  // namespace ovl::image
