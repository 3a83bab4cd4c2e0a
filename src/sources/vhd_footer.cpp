/*
 * Computes the checksum, geometry and timestamp of a VHD footer and assembles the footer of a
 * fixed disk from them. fixedVhdFooter calls vhdGeometry for the CHS fields and vhdChecksum last,
 * over the otherwise finished bytes. The functions keep no state.
 */
#include "sources/vhd_footer.h"

#include <algorithm>
#include <cstring>

#include "core/byte_order.h"

namespace ovl::sources {

std::uint32_t vhdChecksum(const std::uint8_t* bytes, std::size_t length, std::size_t checksumAt) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < length; ++i) {
        if (i < checksumAt || i >= checksumAt + 4) sum += bytes[i];
    }
    return ~sum;
}

// Tries 17, then 31, then 63 sectors per track until the cylinder count stays under 1024, and
// accepts more cylinders at 63. For 1 GiB, 2097152 sectors give 121 heads at 17 per track and
// 67650 tracks at 31, both too many, so the result is 2080 cylinders, 16 heads, 63 sectors.
VhdGeometry vhdGeometry(std::uint64_t diskBytes) {
    const std::uint64_t total = std::min<std::uint64_t>(diskBytes / 512, 65535ULL * 16 * 255);
    std::uint64_t sectors = 0;
    std::uint64_t heads = 0;
    std::uint64_t cylinderTimesHeads = 0;
    if (total >= 65535ULL * 16 * 63) {
        sectors = 255;
        heads = 16;
        cylinderTimesHeads = total / sectors;
    } else {
        sectors = 17;
        cylinderTimesHeads = total / sectors;
        heads = std::max<std::uint64_t>(4, (cylinderTimesHeads + 1023) / 1024);
        if (cylinderTimesHeads >= heads * 1024 || heads > 16) {
            sectors = 31;
            heads = 16;
            cylinderTimesHeads = total / sectors;
        }
        if (cylinderTimesHeads >= heads * 1024) {
            sectors = 63;
            heads = 16;
            cylinderTimesHeads = total / sectors;
        }
    }
    VhdGeometry geometry;
    // The divisions round down, so the geometry can describe slightly less than the disk; the
    // exact size is in the footer's size fields.
    geometry.cylinders = static_cast<std::uint16_t>(std::min<std::uint64_t>(cylinderTimesHeads / heads, 65535));
    geometry.heads = static_cast<std::uint8_t>(heads);
    geometry.sectorsPerTrack = static_cast<std::uint8_t>(sectors);
    return geometry;
}

std::array<std::uint8_t, kVhdFooterSize> fixedVhdFooter(std::uint64_t diskBytes, std::uint32_t timestamp,
                                                        const std::array<std::uint8_t, 16>& uniqueId) {
    std::array<std::uint8_t, kVhdFooterSize> footer{};
    std::uint8_t* p = footer.data();
    std::memcpy(p, "conectix", 8);
    core::storeBe32(p + 8, 0x00000002);          // features: reserved bit, always set
    core::storeBe32(p + 12, 0x00010000);         // file format version
    core::storeBe64(p + 16, ~std::uint64_t{0});  // data offset: none, a fixed disk
    core::storeBe32(p + 24, timestamp);
    std::memcpy(p + 28, "ostv", 4);
    core::storeBe32(p + 32, 0x00010000);
    std::memcpy(p + 36, "Wi2k", 4);
    core::storeBe64(p + 40, diskBytes);
    core::storeBe64(p + 48, diskBytes);
    const VhdGeometry geometry = vhdGeometry(diskBytes);
    core::storeBe16(p + 56, geometry.cylinders);
    p[58] = geometry.heads;
    p[59] = geometry.sectorsPerTrack;
    core::storeBe32(p + 60, 2);  // fixed disk
    std::memcpy(p + 68, uniqueId.data(), uniqueId.size());
    // Stored last because the sum covers all the other fields, uniqueId included.
    core::storeBe32(p + 64, vhdChecksum(p, footer.size(), 64));
    return footer;
}

std::uint32_t vhdTimestamp(std::int64_t unixSeconds) {
    const std::int64_t since2000 = unixSeconds - 946684800;
    // Testing the sign before the cast keeps an earlier date from wrapping to a large unsigned
    // count.
    return since2000 < 0 ? 0 : static_cast<std::uint32_t>(since2000);
}

}  // namespace ovl::sources
