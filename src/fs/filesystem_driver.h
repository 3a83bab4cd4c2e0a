// One record of the filesystem driver registry: the names a driver answers for, how it
// recognises a volume and how it opens a reader for it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fs/filesystem_reader.h"
#include "fs/volume_source.h"
#include "image/image_source.h"
#include "volumes/image_volume.h"

namespace ovl::fs {

struct FilesystemDriver {
    // Every ImageVolume::filesystem text this driver answers for.
    std::vector<std::string> names;
    // The text of a read outside the volume, carried by the volume source the probe reads through.
    const char* outsideVolume = nullptr;
    // The volume -> the filesystem's name, or empty when the volume is not recognised.
    std::function<std::string(const VolumeSource&)> probe;
    // Opens a reader for the volume; may be empty (a driver that only names volumes).
    std::function<std::unique_ptr<FilesystemReader>(image::ImageSource&, volumes::ImageVolume)> open;
    // Whole-image volumes of this filesystem are also searched for partition maps.
    bool partitionScan = false;
};

}  // namespace ovl::fs
