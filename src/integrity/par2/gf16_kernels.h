// The region kernels of each field backend, behind one table of entry points. Internal to the
// PAR2 engine: callers use Gf16Backend. Each SIMD family lives in a file of its own that is
// compiled for its instruction set and is only reached after the processor was found to have it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ovl::par2 {

// A constant expanded for the nibble-shuffle kernels: for k = 0..3, sixteen low bytes then
// sixteen high bytes of c × (n << 4k), n = 0..15.
inline constexpr std::size_t kGf16NibbleTablesSize = 128;
// A constant expanded for the affine kernels: four 8x8 bit matrices (low product byte from the
// low and from the high source byte, then the high product byte from each), in the row order of
// the GF(2^8) affine instruction.
inline constexpr std::size_t kGf16AffineMatricesSize = 32;

struct Gf16KernelSet {
    // Plain words to the split layout; a short last block reads as zeros.
    void (*prepare)(std::uint8_t* destination, const std::uint8_t* source, std::uint64_t length);
    // Split layout back to plain words, in place.
    void (*finish)(std::uint8_t* region, std::uint64_t length);
    // destination = c × source and destination ^= c × source, c given in expanded form.
    void (*multiply)(std::uint8_t* destination, const std::uint8_t* source, std::uint64_t length,
                     const std::uint8_t* expanded);
    void (*multiplyAdd)(std::uint8_t* destination, const std::uint8_t* source, std::uint64_t length,
                        const std::uint8_t* expanded);
    // For d < dstCount: destinations[d] ^= sum over s < srcCount of coefficient(d, s) × sources[s],
    // coefficient(d, s) in expanded form at coefficients[d × srcCount + s].
    void (*multiplyAddMany)(std::uint8_t* const* destinations, unsigned dstCount, const std::uint8_t* const* sources,
                            unsigned srcCount, const std::uint8_t* const* coefficients, std::uint64_t length);
};

const Gf16KernelSet& gf16Ssse3Kernels();
const Gf16KernelSet& gf16Avx2Kernels();
const Gf16KernelSet& gf16Avx512Kernels();
const Gf16KernelSet& gf16GfniKernels();

// Expanded forms of c (see above); the nibble form uses the backend's 16-byte reduction table.
void gf16DeriveNibbleTables(std::uint16_t c, const std::uint8_t* reductionTable, std::uint8_t* out);
void gf16DeriveAffineMatrices(std::uint16_t c, std::uint8_t* out);

}  // namespace ovl::par2
