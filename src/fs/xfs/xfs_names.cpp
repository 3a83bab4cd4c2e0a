/*
 * Applies the shared byte-name escaping with an error text for XFS.
 */
#include "fs/xfs/xfs_names.h"

#include "fs/byte_entry_name.h"

namespace ovl::fs::xfs {

std::string safeXfsName(std::span<const std::uint8_t> name) {
    return escapeByteName(name, "unrepresentable XFS filename");
}

}  // namespace ovl::fs::xfs
