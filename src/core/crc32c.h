// CRC-32C (Castagnoli, reflected polynomial 0x82F63B78), the checksum of VHDX headers and
// region tables.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ovl {

// The finished CRC-32C of the bytes (initial value 0xFFFFFFFF, final complement).
std::uint32_t crc32c(const std::uint8_t* data, std::size_t length);

}  // namespace ovl
