/*
 * Passes raw name bytes to the shared escaper, supplying the APFS error text.
 */
#include "fs/apfs/apfs_names.h"

#include "fs/byte_entry_name.h"

namespace ovl::fs::apfs {

std::string safeApfsName(const std::uint8_t* bytes, std::size_t length) {
    return escapeByteName({bytes, length}, "unrepresentable APFS name", true);
}

}  // namespace ovl::fs::apfs
