// MD5 of eight messages at once, one per 32-bit lane of a 256-bit register: PAR2 hashes many
// slices and packets of one length, and a single MD5 cannot be split across lanes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ovl::integrity::par2 {

inline constexpr std::size_t kMd5Lanes = 8;

// Runs `blocks` 64-byte blocks of each of the eight messages through its state. Compiled for
// AVX2 in a file of its own: called only when the processor has AVX2.
void md5CompressLanesAvx2(std::uint32_t states[kMd5Lanes][4], const std::uint8_t* const data[kMd5Lanes],
                          std::size_t blocks);

}  // namespace ovl::integrity::par2
