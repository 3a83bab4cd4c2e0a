// A volume's bytes as its reader sees them: the image source through the volume's offset and
// length. Reads take volume offsets, stay inside the volume, and become image offsets here only.
#pragma once

#include <cstdint>
#include <vector>

#include "image/image_source.h"
#include "volumes/image_volume.h"

namespace ovl::fs {

class VolumeSource {
public:
    VolumeSource(image::ImageSource& image, const volumes::ImageVolume& volume)
        : image_(image), offset_(volume.offset), length_(volume.length) {}

    image::ImageSource& image() const { return image_; }
    std::uint64_t length() const { return length_; }
    // Where a volume offset lies in the image.
    std::uint64_t imageOffset(std::uint64_t volumeOffset) const { return offset_ + volumeOffset; }
    bool contains(std::uint64_t volumeOffset, std::uint64_t length) const {
        return volumeOffset <= length_ && length <= length_ - volumeOffset;
    }

    // The image's bounded read of [volumeOffset, volumeOffset + length) of the volume; a range
    // not inside the volume throws `outsideMessage` before anything is read.
    std::vector<std::uint8_t> read(std::uint64_t volumeOffset, std::uint64_t length, const char* outsideMessage,
                                   bool allowUnreadable = false) const;

private:
    image::ImageSource& image_;
    std::uint64_t offset_;
    std::uint64_t length_;
};

}  // namespace ovl::fs
