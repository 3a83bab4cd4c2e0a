// The rotate-and-add sums of exFAT: the boot region and up-case table checksums, the 16-bit
// checksum of a directory entry set and the hash of an up-cased file name.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace ovl::fs::exfat {

// For each byte: rotate the 32-bit sum right by one bit, add the byte. `skipFlagBytes` leaves
// out bytes 106, 107 and 112 (VolumeFlags and PercentInUse) as the boot checksum does.
std::uint32_t exfatChecksum32(std::span<const std::uint8_t> bytes, bool skipFlagBytes);

// The 16-bit sum of an entry set, bytes 2 and 3 of its first entry (the sum itself) left out.
std::uint16_t exfatSetChecksum(std::span<const std::uint8_t> set);

// For each unit, its low then its high byte into the rotated 16-bit hash.
std::uint16_t exfatNameHash(std::u16string_view upcasedUnits);

}  // namespace ovl::fs::exfat
