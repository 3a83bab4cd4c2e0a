/*
 * Splits a packed 16-byte extent record into its fields by shifting and masking two big-endian
 * halves.
 */
#include "fs/xfs/xfs_extent.h"

#include "core/byte_order.h"

namespace ovl::fs::xfs {

Extent decodeExtentRecord(const std::uint8_t* record) {
    const std::uint64_t high = core::loadBe64(record);
    const std::uint64_t low = core::loadBe64(record + 8);
    Extent extent;
    extent.unwritten = (high >> 63) != 0;
    extent.fileBlock = (high >> 9) & ((std::uint64_t{1} << 54) - 1);
    // The block address straddles the halves: 9 bits above, 43 below.
    extent.fsBlock = ((high & 0x1FF) << 43) | (low >> 21);
    extent.count = low & 0x1FFFFF;
    return extent;
}

}  // namespace ovl::fs::xfs
