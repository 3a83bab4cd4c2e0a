// CRC-32 of ISO-HDLC, IEEE 802.3 and zlib (reflected polynomial 0xEDB88320): PAR 2.0's slice
// checksum and the checksum of GPT headers and entry arrays.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ovl::core {

// The CRC-32 of the bytes continued from `previous` (0 starts a new checksum): crc32Update over
// two pieces, the second given the first's result, equals one call over both.
std::uint32_t crc32Update(const void* bytes, std::size_t length, std::uint32_t previous);

}  // namespace ovl::core
