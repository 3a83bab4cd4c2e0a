// A volume's bytes as its reader sees them: the image source through the volume's offset and
// length. Reads take volume offsets, stay inside the volume, and become image offsets here only;
// a read outside the volume throws the reader's own wording, which the source carries.
#pragma once

#include <cstdint>
#include <vector>

#include "image/image_source.h"
#include "volumes/image_volume.h"

namespace ovl::fs {

class VolumeSource {
public:
    // `outsideVolume` is the reader's text for a read outside its volume; it must outlive the source.
    VolumeSource(image::ImageSource& image, std::uint64_t offset, std::uint64_t length, const char* outsideVolume)
        : image_(image), offset_(offset), length_(length), outsideVolume_(outsideVolume) {}
    VolumeSource(image::ImageSource& image, const volumes::ImageVolume& volume, const char* outsideVolume)
        : VolumeSource(image, volume.offset, volume.length, outsideVolume) {}

    image::ImageSource& image() const { return image_; }
    std::uint64_t length() const { return length_; }
    // Where a volume offset lies in the image.
    std::uint64_t imageOffset(std::uint64_t volumeOffset) const { return offset_ + volumeOffset; }
    bool contains(std::uint64_t volumeOffset, std::uint64_t length) const {
        return volumeOffset <= length_ && length <= length_ - volumeOffset;
    }
    // Throws the outside-volume text unless [volumeOffset, volumeOffset + length) is inside the volume.
    void requireInside(std::uint64_t volumeOffset, std::uint64_t length) const;

    // The image's bounded read of [volumeOffset, volumeOffset + length) of the volume; a range
    // not inside the volume throws the outside-volume text before anything is read.
    std::vector<std::uint8_t> read(std::uint64_t volumeOffset, std::uint64_t length,
                                   bool allowUnreadable = false) const;

private:
    image::ImageSource& image_;
    std::uint64_t offset_;
    std::uint64_t length_;
    const char* outsideVolume_;
};

}  // namespace ovl::fs
