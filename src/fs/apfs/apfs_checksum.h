// The Fletcher-64 checksum that guards every APFS object (and the space manager as a whole).
#pragma once

#include <cstddef>
#include <cstdint>

namespace ovl::fs::apfs {

// The checksum of the object's bytes after its first 8 (whole 32-bit words only), as stored in
// those first 8 bytes.
std::uint64_t fletcher64(const std::uint8_t* data, std::size_t size);

// True when the object is at least 32 bytes long and its first u64 is its checksum.
bool verifyFletcher64(const std::uint8_t* data, std::size_t size);

}  // namespace ovl::fs::apfs
