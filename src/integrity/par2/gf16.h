// GF(2^16) with PAR 2.0's field polynomial x^16 + x^12 + x^3 + x + 1 and generator 2: log and exp
// tables for single products, and the base constants that give each input slice its column of
// the Reed-Solomon code.
#pragma once

#include <cstdint>
#include <vector>

namespace ovl::integrity::par2 {

inline constexpr std::uint32_t kGf16Polynomial = 0x1100B;
inline constexpr std::uint32_t kGf16Order = 65535;  // multiplicative group order
inline constexpr std::uint32_t kPar2MaxSlices = 32768;

struct Gf16Tables {
    std::vector<std::uint16_t> exp;  // 131070 entries: 2^i for i in 0..65534, then again
    std::vector<std::uint16_t> log;  // 65536 entries; log[0] is 0 and never consulted
};

// Built on first use, read-only afterwards.
const Gf16Tables& gf16Tables();

std::uint16_t gf16Multiply(std::uint16_t a, std::uint16_t b);
// a^e for a nonzero (1 for e = 0); 0 for a = 0.
std::uint16_t gf16Power(std::uint16_t a, std::uint64_t e);
// The inverse of a nonzero p.
std::uint16_t gf16Inverse(std::uint16_t p);

// 2^n for n = 1, 2, 3, ... skipping multiples of 3, 5, 17 and 257: 32768 values.
std::vector<std::uint16_t> buildPar2Constants();
// The index-th base constant; 32768 or more: "PAR2 supports at most 32768 slices; asked for
// constant " + index.
std::uint16_t par2Constant(std::uint32_t index);

}  // namespace ovl::integrity::par2
