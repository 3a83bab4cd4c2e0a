/*
 * Names BitLocker by eight bytes at offset 3 and LUKS by the first four, reading a single sector
 * after a length test.
 */
#include "fs/encrypted_volume_probe.h"

#include <cstring>
#include <vector>

namespace ovl::fs {

std::string probeEncryptedVolume(const VolumeSource& volume) {
    if (volume.length() < 512) return {};
    const std::vector<std::uint8_t> sector = volume.read(0, 512);
    if (std::memcmp(sector.data() + 3, "-FVE-FS-", 8) == 0) return kBitLockerVolume;
    if (std::memcmp(sector.data(), "LUKS", 4) == 0) return kLuksVolume;
    return {};
}

}  // namespace ovl::fs
