#include "fs/volume_source.h"

#include "base/tool_error.h"

namespace ovl::fs {

std::vector<std::uint8_t> VolumeSource::read(std::uint64_t volumeOffset, std::uint64_t length,
                                             const char* outsideMessage, bool allowUnreadable) const {
    if (!contains(volumeOffset, length)) throw ToolError(outsideMessage);
    return image_.readBytes(imageOffset(volumeOffset), length, allowUnreadable);
}

}  // namespace ovl::fs
