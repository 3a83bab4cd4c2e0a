// The FAT-format words of an entry (FAT and exFAT) as browse and the catalogue show them.
#pragma once

#include "fs/filesystem_reader.h"
#include "fs/image_file.h"

namespace ovl::fs::fat {

// ("fat_modified_date", "fat_modified_time", "fat_attributes"), each an unsigned decimal.
fs::EntryProperties fatEntryProperties(const fs::ImageFile& file);

}  // namespace ovl::fs::fat
