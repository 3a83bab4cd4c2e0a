/*
 * Binds the FAT probe and reader factory into one driver.
 */
#include "fs/fat/fat_reader.h"
#include "fs/filesystem_registry.h"

namespace ovl::fs::fat {

fs::FilesystemDriver fatDriver() { return {{"FAT"}, probeFat, createFatReader, false}; }

}  // namespace ovl::fs::fat
