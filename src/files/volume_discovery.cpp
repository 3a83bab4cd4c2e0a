/*
 * Builds the volume list of a raw image along a path chosen by a first probe of the whole image.
 * If that probe recognises no filesystem, the partition maps supply the list, or the whole image
 * does when they hold no partition, and a map error reaches the caller. If it recognises one, the
 * maps are read when its driver asks for them, a ToolError from them is dropped, and the result is
 * merged with the whole-image volume and renumbered.
 */
#include "files/volume_discovery.h"

#include "base/tool_error.h"
#include "fs/filesystem_registry.h"
#include "volumes/partition_collector.h"
#include "volumes/partition_maps.h"

namespace ovl::files {
namespace {

bool isRecognised(const std::string& filesystem) {
    return filesystem != fs::kUnsupportedFilesystem && filesystem != fs::kUnreadableFilesystem;
}

// The partitions of the image's partition maps, each named by the first probe that answers.
std::vector<volumes::ImageVolume> namedPartitions(image::ImageSource& image, std::uint32_t sectorSize) {
    std::vector<volumes::ImageVolume> partitions = volumes::readPartitionMaps(image, sectorSize);
    for (volumes::ImageVolume& volume : partitions) {
        volume.filesystem = fs::identifyVolumeFilesystem(image, volume.offset, volume.length);
    }
    return partitions;
}

// The partitions of a recognised whole-image filesystem whose driver asks for them; a damaged
// map then only means that the whole image is the one volume.
std::vector<volumes::ImageVolume> partitionsBeside(image::ImageSource& image, std::uint32_t sectorSize,
                                                   const volumes::ImageVolume& whole) {
    const fs::FilesystemDriver* driver = fs::findFilesystemDriver(whole.filesystem);
    if (driver == nullptr || !driver->partitionScan) return {};
    try {
        return namedPartitions(image, sectorSize);
    } catch (const ToolError&) {
        return {};
    }
}

}  // namespace

std::vector<volumes::ImageVolume> mergeWholeImageVolume(std::vector<volumes::ImageVolume> partitions,
                                                        const volumes::ImageVolume& whole) {
    bool placed = false;
    bool namedAlready = false;
    for (volumes::ImageVolume& volume : partitions) {
        // The first partition at offset 0 gives way; a second one there falls through to the name
        // comparison. Partitions at 0 and 1 MiB still give two entries, the first now being the
        // whole image.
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

std::vector<volumes::ImageVolume> discoverImageVolumes(image::ImageSource& image, std::uint32_t sectorSize) {
    if (sectorSize != 512 && sectorSize != 2048 && sectorSize != 4096) {
        throw ToolError("unsupported partition sector size");
    }
    if (image.size() < sectorSize) throw ToolError("partition outside image bounds");
    // Drops a trailing part of a sector: 1,000,100 bytes at 512 give 1,953 sectors, or 999,936
    // bytes. The size test above keeps this from being zero.
    const std::uint64_t wholeSectors = image.size() / sectorSize * sectorSize;
    const auto wholeImage = [&] {
        return volumes::ImageVolume{1, 0, wholeSectors, fs::identifyVolumeFilesystem(image, 0, wholeSectors)};
    };

    if (!isRecognised(fs::identifyVolumeFilesystem(image, 0, image.size()))) {
        std::vector<volumes::ImageVolume> partitions = namedPartitions(image, sectorSize);
        if (partitions.empty()) return {wholeImage()};
        return partitions;
    }
    const volumes::ImageVolume whole = wholeImage();
    std::vector<volumes::ImageVolume> merged = mergeWholeImageVolume(partitionsBeside(image, sectorSize, whole), whole);
    // Too many volumes after the merge cost the partitions, not the image: the whole-image volume
    // is returned alone.
    if (merged.empty() || merged.size() > volumes::kMaxImageVolumes) return {whole};
    // The whole-image volume is built with number 1 wherever it lands, so the merged list needs
    // fresh numbers to keep them distinct and in order.
    for (std::size_t i = 0; i < merged.size(); ++i) merged[i].number = static_cast<std::int32_t>(i + 1);
    return merged;
}

}  // namespace ovl::files
