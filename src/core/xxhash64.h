// XXH64, the 64-bit xxHash: one of the metadata checksums of Btrfs volumes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ovl::core {

// The XXH64 of the bytes with the given seed (the published algorithm, little-endian reads).
std::uint64_t xxh64(const std::uint8_t* data, std::size_t length, std::uint64_t seed);

}  // namespace ovl::core
