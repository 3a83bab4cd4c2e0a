// MD5 (RFC 1321): the packet, file and slice hash of PAR 2.0, computed over bytes in memory.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace ovl::integrity::par2 {

using Md5Digest = std::array<std::uint8_t, 16>;

// An incremental MD5: update any number of times with any lengths, then finish once.
struct Md5 {
    std::uint32_t state[4] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};
    std::uint64_t bitCount = 0;
    std::uint8_t block[64] = {};
    std::size_t blockFill = 0;

    void update(const void* bytes, std::size_t length);
    // Pads (0x80, zeros to 56 modulo 64, the bit count as u64 little-endian) and returns the
    // digest. The state is spent afterwards.
    Md5Digest finish();
};

Md5Digest md5(const void* bytes, std::size_t length);

// The MD5 of each of `count` runs of bytes, as md5() gives it. Where the processor has AVX2,
// eight runs are hashed at once up to the end of the shortest of them: runs of one length gain
// most.
void md5Many(const std::uint8_t* const* data, const std::size_t* lengths, std::size_t count, Md5Digest* digests);

}  // namespace ovl::integrity::par2
