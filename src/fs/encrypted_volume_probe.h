// Recognises volumes that are encrypted as a whole, only to name them: such volumes are listed
// but never opened.
#pragma once

#include <cstdint>
#include <string>

#include "image/image_source.h"

namespace ovl::fs {

inline constexpr const char* kBitLockerVolume = "BitLocker (encrypted; not opened)";
inline constexpr const char* kLuksVolume = "LUKS (encrypted; not opened)";

// kBitLockerVolume, kLuksVolume, or empty when the range's first sector carries neither
// signature (or the range is shorter than one sector). Throws the image's ToolError when that
// sector cannot be read.
std::string probeEncryptedVolume(image::ImageSource& image, std::uint64_t offset, std::uint64_t length);

}  // namespace ovl::fs
