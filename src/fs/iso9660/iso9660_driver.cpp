/*
 * Ties the ISO 9660 probe and reader factory into one driver record.
 */
#include "fs/filesystem_registry.h"
#include "fs/iso9660/iso9660_reader.h"

namespace ovl::fs::iso9660 {

fs::FilesystemDriver iso9660Driver() { return {{"ISO 9660"}, probeIso9660, createIso9660Reader, true}; }

}  // namespace ovl::fs::iso9660
