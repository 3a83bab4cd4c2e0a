// The partition maps of a raw disk image: an Apple partition map, a GPT behind its protective
// MBR, or an MBR with its chains of extended boot records. Maps are parsed strictly: a map that
// is present but inconsistent is an error, never a guess.
#pragma once

#include <cstdint>
#include <vector>

#include "image/image_source.h"
#include "volumes/image_volume.h"

namespace ovl::volumes {

// The volumes of the first map present (Apple, then GPT, then MBR), numbered from 1, as plain
// ranges (volume discovery names their filesystems); empty when sector 0 carries neither an
// Apple map nor the 0x55 0xAA signature. `sectorSize` is the image's recorded sector size; GPT
// and MBR may fall back to 512-byte sectors when the map was plainly written with them. Throws
// ToolError with the map's own message.
std::vector<ImageVolume> readPartitionMaps(image::ImageSource& image, std::uint32_t sectorSize);

}  // namespace ovl::volumes
