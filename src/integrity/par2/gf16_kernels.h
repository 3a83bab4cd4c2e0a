// The region kernels of each field backend, behind one table of entry points. Internal to the
// PAR2 engine: callers use Gf16Backend. The scalar set works on plain words; each SIMD set lives
// in a file of its own that is compiled for its instruction set and is only reached after the
// processor was found to have it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ovl::integrity::par2 {

// A constant expanded for the scalar kernel: the constant itself, in host order.
inline constexpr std::size_t kGf16PlainConstantSize = 2;
// A constant expanded for the nibble-shuffle kernels: for k = 0..3, sixteen low bytes then
// sixteen high bytes of c × (n << 4k), n = 0..15.
inline constexpr std::size_t kGf16NibbleTablesSize = 128;
// A constant expanded for the affine kernels: four 8x8 bit matrices (low product byte from the
// low and from the high source byte, then the high product byte from each), in the row order of
// the GF(2^8) affine instruction.
inline constexpr std::size_t kGf16AffineMatricesSize = 32;
// Room for any of the expanded forms.
inline constexpr std::size_t kGf16ExpandedConstantSize = kGf16NibbleTablesSize;

struct Gf16KernelSet {
    // Bytes per block of the layout; every region handed to the kernels is a multiple of it.
    std::uint64_t granule;
    // c in the form the kernels read: derived into `out` (kGf16ExpandedConstantSize bytes; the
    // nibble form needs the backend's reduction table), or looked up in a process-wide table.
    void (*expand)(std::uint16_t c, const std::uint8_t* reductionTable, std::uint8_t* out);
    const std::uint8_t* (*expanded)(std::uint16_t c);
    // Plain words to the kernels' layout; a short last block reads as zeros.
    void (*prepare)(std::uint8_t* destination, const std::uint8_t* source, std::uint64_t length);
    // The kernels' layout back to plain words, in place.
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

const Gf16KernelSet& gf16ScalarKernels();
const Gf16KernelSet& gf16Ssse3Kernels();
const Gf16KernelSet& gf16Avx2Kernels();
const Gf16KernelSet& gf16Avx512Kernels();
const Gf16KernelSet& gf16GfniKernels();

// The expanded forms of c (see above), derived or from process-wide tables built on first use.
void gf16DerivePlainConstant(std::uint16_t c, const std::uint8_t* reductionTable, std::uint8_t* out);
void gf16DeriveNibbleTables(std::uint16_t c, const std::uint8_t* reductionTable, std::uint8_t* out);
void gf16DeriveAffineMatrices(std::uint16_t c, const std::uint8_t* reductionTable, std::uint8_t* out);
const std::uint8_t* gf16PlainConstant(std::uint16_t c);
const std::uint8_t* gf16NibbleTables(std::uint16_t c);
const std::uint8_t* gf16AffineMatrices(std::uint16_t c);

}  // namespace ovl::integrity::par2
