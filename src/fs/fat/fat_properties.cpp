/*
 * Formats three numeric fields of an entry as decimal text without decoding them: a date of 0x5821
 * gives "22561".
 */
#include "fs/fat/fat_properties.h"

#include <string>

namespace ovl::fs::fat {

fs::EntryProperties fatEntryProperties(const fs::ImageFile& file) {
    return {{"fat_modified_date", std::to_string(unsigned{file.fatDate})},
            {"fat_modified_time", std::to_string(unsigned{file.fatTime})},
            {"fat_attributes", std::to_string(unsigned{file.fatAttributes})}};
}

}  // namespace ovl::fs::fat
