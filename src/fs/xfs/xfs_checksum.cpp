/*
 * Computes the checksum in three chained pieces, with four zero bytes standing in for the stored
 * field, so the block is neither copied nor changed; the final inversion completes the CRC-32C.
 */
#include "fs/xfs/xfs_checksum.h"

#include "core/byte_order.h"
#include "core/crc32c.h"

namespace ovl::fs::xfs {

bool xfsCrcOk(const std::uint8_t* bytes, std::size_t length, std::size_t fieldOffset) {
    if (length < fieldOffset + 4) return false;
    static constexpr std::uint8_t kZero[4] = {0, 0, 0, 0};
    std::uint32_t c = core::crc32c(0xFFFFFFFFu, bytes, fieldOffset);
    c = core::crc32c(c, kZero, 4);
    c = core::crc32c(c, bytes + fieldOffset + 4, length - fieldOffset - 4);
    return ~c == core::loadLe32(bytes + fieldOffset);
}

}  // namespace ovl::fs::xfs
