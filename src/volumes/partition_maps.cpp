/*
 * Reads sector 0 once and lets the map checks judge it in turn; the parser that takes over fills
 * the one collector.
 */
#include "volumes/partition_maps.h"

#include "base/tool_error.h"
#include "volumes/partition_map_parsers.h"

namespace ovl::volumes {

std::vector<ImageVolume> readPartitionMaps(image::ImageSource& image, std::uint32_t sectorSize) {
    const std::vector<std::uint8_t> sector0 = image.readBytes(0, 512, false);
    PartitionCollector out(image, sectorSize);
    // Tried before the signature check, so an Apple map is read even without 0x55 0xAA in sector
    // 0.
    if (readApplePartitionMap(out, sector0)) return out.take();
    if (!hasBootSignature(sector0)) return {};
    if (isProtectiveMbr(sector0)) {
        readGptPartitions(out);
    } else {
        readMbrPartitions(out, sector0);
    }
    if (out.volumes().empty()) throw ToolError("no readable partitions found");
    return out.take();
}

}  // namespace ovl::volumes
