/*
 * Forwards Btrfs name bytes to escapeByteName, supplying only the Btrfs error text.
 */
#include "fs/btrfs/btrfs_names.h"

#include "fs/byte_entry_name.h"

namespace ovl::fs::btrfs {

std::string safeBtrfsName(std::span<const std::uint8_t> name) {
    return escapeByteName(name, "unrepresentable Btrfs filename");
}

}  // namespace ovl::fs::btrfs
