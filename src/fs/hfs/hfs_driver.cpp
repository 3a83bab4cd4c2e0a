#include "fs/filesystem_registry.h"
#include "fs/hfs/hfs_reader.h"

namespace ovl::fs::hfs {

fs::FilesystemDriver hfsDriver() { return {{"HFS+", "HFSX", "HFS"}, probeHfs, createHfsReader, true}; }

}  // namespace ovl::fs::hfs
