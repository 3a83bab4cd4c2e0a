// CRC-32C (Castagnoli, reflected polynomial 0x82F63B78), the checksum of VHDX headers and
// region tables and of ext metadata.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ovl::core {

// The finished CRC-32C of the bytes (initial value 0xFFFFFFFF, final complement).
std::uint32_t crc32c(const std::uint8_t* data, std::size_t length);

// The bare register after the bytes, starting from `seed` and without the final complement, so
// that results chain as seeds (ext metadata): crc32c(0xFFFFFFFF, "abc", 3) is 0xC9B4C048.
std::uint32_t crc32c(std::uint32_t seed, const std::uint8_t* data, std::size_t length);

// The same register by tables, eight bytes a step: what crc32c runs on a processor without the
// CRC-32C instruction (SSE4.2), which it uses where there is one.
std::uint32_t crc32cByTables(std::uint32_t seed, const std::uint8_t* data, std::size_t length);

}  // namespace ovl::core
