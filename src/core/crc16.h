// CRC-16 with the reflected polynomial 0xA001 (CRC-16/ARC's polynomial), the checksum of ext
// group descriptors on volumes without full metadata checksums; and the unreflected CCITT form
// (polynomial 0x1021, most significant bit first) that guards UDF descriptor tags.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ovl::core {

// The bare register after the bytes, starting from `seed`, without a final complement, so that
// results chain as seeds: crc16(0xFFFF, "abc", 3) is 0x5749.
std::uint16_t crc16(std::uint16_t seed, const std::uint8_t* data, std::size_t length);

// Polynomial 0x1021, most significant bit first, no reflection and no final complement
// (CRC-16/XMODEM from seed 0): crc16Ccitt(0, "123456789", 9) is 0x31C3.
std::uint16_t crc16Ccitt(std::uint16_t seed, const std::uint8_t* data, std::size_t length);

}  // namespace ovl::core
