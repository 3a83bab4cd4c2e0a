#include "fs/filesystem_registry.h"
#include "fs/ntfs/ntfs_reader.h"

namespace ovl::fs::ntfs {

fs::FilesystemDriver ntfsDriver() { return {{"NTFS"}, probeNtfs, createNtfsReader, false}; }

}  // namespace ovl::fs::ntfs
