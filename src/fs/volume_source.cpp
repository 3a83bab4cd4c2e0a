/*
 * Guards each volume read with a range check, then shifts the offset into the image;
 * allowUnreadable governs only the image read and never excuses a range outside the volume.
 */
#include "fs/volume_source.h"

#include "base/tool_error.h"

namespace ovl::fs {

void VolumeSource::requireInside(std::uint64_t volumeOffset, std::uint64_t length) const {
    if (!contains(volumeOffset, length)) throw ToolError(outsideVolume_);
}

std::vector<std::uint8_t> VolumeSource::read(std::uint64_t volumeOffset, std::uint64_t length,
                                             bool allowUnreadable) const {
    requireInside(volumeOffset, length);
    return image_.readBytes(imageOffset(volumeOffset), length, allowUnreadable);
}

}  // namespace ovl::fs
