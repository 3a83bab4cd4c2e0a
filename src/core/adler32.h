// Adler-32 (RFC 1950): two running sums modulo 65521, the checksum of zlib streams and of the
// chunks and tables of E01 images.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ovl::core {

inline constexpr std::uint32_t kAdler32Initial = 1;

// Continues the checksum `adler` over the bytes; start with kAdler32Initial.
std::uint32_t adler32(const std::uint8_t* data, std::size_t length, std::uint32_t adler = kAdler32Initial);

}  // namespace ovl::core
