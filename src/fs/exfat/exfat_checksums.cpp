/*
 * Computes exFAT's checksums and name hash by rotating a running sum right one bit before adding
 * each byte, so the order of the bytes matters.
 */
#include "fs/exfat/exfat_checksums.h"

namespace ovl::fs::exfat {
namespace {

// The cast drops a carry out of 16 bits: 0xFFFF with byte 0xFF gives 0x8000 + 0x7FFF + 0xFF =
// 0x100FE, kept as 0x00FE.
std::uint16_t rotateAdd16(std::uint16_t sum, std::uint8_t byte) {
    return static_cast<std::uint16_t>(((sum & 1u) << 15) + (sum >> 1) + byte);
}

}  // namespace

std::uint32_t exfatChecksum32(std::span<const std::uint8_t> bytes, bool skipFlagBytes) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (skipFlagBytes && (i == 106 || i == 107 || i == 112)) continue;
        sum = ((sum & 1u) << 31) + (sum >> 1) + bytes[i];
    }
    return sum;
}

std::uint16_t exfatSetChecksum(std::span<const std::uint8_t> set) {
    std::uint16_t sum = 0;
    for (std::size_t i = 0; i < set.size(); ++i) {
        if (i == 2 || i == 3) continue;
        sum = rotateAdd16(sum, set[i]);
    }
    return sum;
}

std::uint16_t exfatNameHash(std::u16string_view upcasedUnits) {
    std::uint16_t hash = 0;
    for (const char16_t unit : upcasedUnits) {
        hash = rotateAdd16(hash, static_cast<std::uint8_t>(unit & 0xFF));
        hash = rotateAdd16(hash, static_cast<std::uint8_t>(unit >> 8));
    }
    return hash;
}

}  // namespace ovl::fs::exfat
