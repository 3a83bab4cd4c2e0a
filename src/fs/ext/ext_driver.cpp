/*
 * Bundles the ext probe and reader factory into one driver description.
 */
#include "fs/ext/ext_reader.h"
#include "fs/filesystem_registry.h"

namespace ovl::fs::ext {

fs::FilesystemDriver extDriver() { return {{"ext2/3/4"}, probeExt, createExtReader, true}; }

}  // namespace ovl::fs::ext
