#include "fs/encrypted_volume_probe.h"

#include <cstring>
#include <vector>

namespace ovl::fs {

std::string probeEncryptedVolume(image::ImageSource& image, std::uint64_t offset, std::uint64_t length) {
    if (length < 512) return {};
    const std::vector<std::uint8_t> sector = image.readBytes(offset, 512, false);
    if (std::memcmp(sector.data() + 3, "-FVE-FS-", 8) == 0) return kBitLockerVolume;
    if (std::memcmp(sector.data(), "LUKS", 4) == 0) return kLuksVolume;
    return {};
}

}  // namespace ovl::fs
