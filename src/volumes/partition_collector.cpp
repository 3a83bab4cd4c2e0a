/*
 * Checks each new range against the volumes already kept and appends it only once it passes, so a
 * throw leaves the list unchanged.
 */
#include "volumes/partition_collector.h"

#include "base/tool_error.h"

namespace ovl::volumes {

void PartitionCollector::addPartitionVolume(std::uint64_t first, std::uint64_t count) {
    const std::uint64_t sectors = sectorCount();
    // Subtracting once first is bounded cannot wrap, as first + count could: of 100 sectors, first
    // 90 leaves room for 10.
    if (count == 0 || first > sectors || count > sectors - first) throw ToolError("partition outside image bounds");
    if (volumes_.size() >= kMaxImageVolumes) throw ToolError("too many partitions");
    addVolume(first * sectorSize_, count * sectorSize_, "overlapping image partitions");
}

void PartitionCollector::addVolume(std::uint64_t offset, std::uint64_t length, const char* overlapMessage) {
    for (const ImageVolume& found : volumes_) {
        // Ranges are half-open, so 0-512 and 512-1024 may touch.
        if (offset < found.offset + found.length && found.offset < offset + length) throw ToolError(overlapMessage);
    }
    ImageVolume volume;
    volume.number = static_cast<std::int32_t>(volumes_.size() + 1);
    volume.offset = offset;
    volume.length = length;
    volumes_.push_back(std::move(volume));
}

}  // namespace ovl::volumes
