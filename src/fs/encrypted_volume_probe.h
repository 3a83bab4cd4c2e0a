// Recognises volumes that are encrypted as a whole, only to name them: such volumes are listed
// but never opened.
#pragma once

#include <cstdint>
#include <string>

#include "fs/volume_source.h"

namespace ovl::fs {

inline constexpr const char* kBitLockerVolume = "BitLocker (encrypted; not opened)";
inline constexpr const char* kLuksVolume = "LUKS (encrypted; not opened)";
// The text of a read outside the volume; the probe's own length test comes first, so only a
// change that dropped it could raise this.
inline constexpr const char* kEncryptedOutsideVolume = "encrypted volume read outside volume";

// kBitLockerVolume, kLuksVolume, or empty when the range's first sector carries neither
// signature (or the range is shorter than one sector). Throws the image's ToolError when that
// sector cannot be read.
std::string probeEncryptedVolume(const VolumeSource& volume);

}  // namespace ovl::fs
