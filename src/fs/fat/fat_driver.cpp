#include "fs/fat/fat_reader.h"
#include "fs/filesystem_drivers.h"

namespace ovl::fs::fat {

image::FilesystemDriver fatDriver() { return {{"FAT"}, probeFat, createFatReader, false}; }

}  // namespace ovl::fs::fat
