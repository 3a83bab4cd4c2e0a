// The volumes of a raw disk image: its partitions, the whole image as one filesystem, or both
// for hybrid images whose whole-image filesystem also carries a partition map.
#pragma once

#include <cstdint>
#include <vector>

#include "image/image_source.h"
#include "volumes/image_volume.h"

namespace ovl::files {

// The numbered volume list (1 to at most 256) with each volume's filesystem text. `sectorSize`
// is the image's recorded sector size: 512, 2048 or 4096, else "unsupported partition sector
// size". An unrecognised image with a damaged partition map throws the map's message; a
// recognised whole-image filesystem whose map is damaged is listed alone.
std::vector<volumes::ImageVolume> discoverImageVolumes(image::ImageSource& image, std::uint32_t sectorSize);

// The list of a hybrid image: the whole-image volume takes the place of the first partition at
// offset 0, or joins the list at its end unless a partition already carries its filesystem.
// Numbers are left as they were.
std::vector<volumes::ImageVolume> mergeWholeImageVolume(std::vector<volumes::ImageVolume> partitions,
                                                        const volumes::ImageVolume& whole);

}  // namespace ovl::files
