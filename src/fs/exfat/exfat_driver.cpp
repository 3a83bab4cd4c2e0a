/*
 * Bundles the exFAT name, probe and reader factory into one driver record.
 */
#include "fs/exfat/exfat_reader.h"
#include "fs/filesystem_registry.h"

namespace ovl::fs::exfat {

fs::FilesystemDriver exfatDriver() { return {{"exFAT"}, probeExfat, createExfatReader, false}; }

}  // namespace ovl::fs::exfat
