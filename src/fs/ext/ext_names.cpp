/*
 * Turns raw ext name bytes into an entry name through escapeByteName.
 */
#include "fs/ext/ext_names.h"

#include "fs/byte_entry_name.h"

namespace ovl::fs::ext {

std::string safeExtName(std::span<const std::uint8_t> name) {
    return escapeByteName(name, "unrepresentable ext filename");
}

}  // namespace ovl::fs::ext
