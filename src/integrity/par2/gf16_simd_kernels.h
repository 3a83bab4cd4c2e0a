// The body of every SIMD field backend, written once and compiled once per instruction set: a
// kernel file switches its target on, then includes this header and instantiates
// Gf16SimdKernels with the vector operations of its instruction set (an Isa) and the way a
// constant multiplies a block (Gf16NibbleProduct or Gf16AffineProduct). Include it nowhere
// else: its code is only valid under that target.
//
// The layout: blocks of two vectors, the high bytes of the block's words in the first and their
// low bytes in the second, in the order of the instruction set's per-lane byte pack.
//
// An Isa supplies: V, kGroup (destinations kept in registers at once by the batch kernel),
// load (aligned), loadu, store, xor2, xor3 (a ^ b ^ c, accumulator first), packHigh and packLow
// (the high and the low bytes of two vectors of words), unpackLow and unpackHigh (their
// inverse), and for the products it is used with: broadcast16, shuffle, lowNibbles, highNibbles
// (nibble products) or broadcast8 and affine (affine products).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "integrity/par2/gf16_kernels.h"

namespace ovl::integrity::par2 {

// Split-nibble products: each of a word's four nibbles selects from a pair of 16-entry tables
// (low and high product bytes), one byte shuffle doing a whole vector of lookups.
template <class Isa>
struct Gf16NibbleProduct {
    using V = typename Isa::V;
    // The low and the high product bytes of T0..T3, kept in registers across a region.
    struct Constant {
        V t0l, t0h, t1l, t1h, t2l, t2h, t3l, t3h;
    };
    struct Block {
        V n0, n1, n2, n3;  // nibble k of every word
    };

    static Constant constant(const std::uint8_t* t) {
        return {Isa::broadcast16(t),      Isa::broadcast16(t + 16), Isa::broadcast16(t + 32),
                Isa::broadcast16(t + 48), Isa::broadcast16(t + 64), Isa::broadcast16(t + 80),
                Isa::broadcast16(t + 96), Isa::broadcast16(t + 112)};
    }
    static Block block(V high, V low) {
        return {Isa::lowNibbles(low), Isa::highNibbles(low), Isa::lowNibbles(high), Isa::highNibbles(high)};
    }
    static void multiply(const Block& b, const Constant& c, V& high, V& low) {
        low = Isa::xor2(Isa::xor2(Isa::shuffle(c.t0l, b.n0), Isa::shuffle(c.t1l, b.n1)),
                        Isa::xor2(Isa::shuffle(c.t2l, b.n2), Isa::shuffle(c.t3l, b.n3)));
        high = Isa::xor2(Isa::xor2(Isa::shuffle(c.t0h, b.n0), Isa::shuffle(c.t1h, b.n1)),
                         Isa::xor2(Isa::shuffle(c.t2h, b.n2), Isa::shuffle(c.t3h, b.n3)));
    }
    // The tables read where they are used: a batch has too many constants to keep.
    static void multiplyAdd(const Block& b, const std::uint8_t* t, V& high, V& low) {
        low = Isa::xor3(low, Isa::shuffle(Isa::broadcast16(t), b.n0), Isa::shuffle(Isa::broadcast16(t + 32), b.n1));
        high =
            Isa::xor3(high, Isa::shuffle(Isa::broadcast16(t + 16), b.n0), Isa::shuffle(Isa::broadcast16(t + 48), b.n1));
        low =
            Isa::xor3(low, Isa::shuffle(Isa::broadcast16(t + 64), b.n2), Isa::shuffle(Isa::broadcast16(t + 96), b.n3));
        high = Isa::xor3(high, Isa::shuffle(Isa::broadcast16(t + 80), b.n2),
                         Isa::shuffle(Isa::broadcast16(t + 112), b.n3));
    }

    static constexpr auto expand = gf16DeriveNibbleTables;
    static constexpr auto expanded = gf16NibbleTables;
};

// Affine products: each product byte is a GF(2)-linear map of the word's low byte XOR one of its
// high byte, one affine instruction per map.
template <class Isa>
struct Gf16AffineProduct {
    using V = typename Isa::V;
    struct Constant {
        V lowFromLow, lowFromHigh, highFromLow, highFromHigh;
    };
    struct Block {
        V high, low;
    };

    static Constant constant(const std::uint8_t* matrices) {
        return {Isa::broadcast8(matrices), Isa::broadcast8(matrices + 8), Isa::broadcast8(matrices + 16),
                Isa::broadcast8(matrices + 24)};
    }
    static Block block(V high, V low) { return {high, low}; }
    static void multiply(const Block& b, const Constant& c, V& high, V& low) {
        high = Isa::xor2(Isa::affine(b.low, c.highFromLow), Isa::affine(b.high, c.highFromHigh));
        low = Isa::xor2(Isa::affine(b.low, c.lowFromLow), Isa::affine(b.high, c.lowFromHigh));
    }
    static void multiplyAdd(const Block& b, const std::uint8_t* m, V& high, V& low) {
        low = Isa::xor3(low, Isa::affine(b.low, Isa::broadcast8(m)), Isa::affine(b.high, Isa::broadcast8(m + 8)));
        high =
            Isa::xor3(high, Isa::affine(b.low, Isa::broadcast8(m + 16)), Isa::affine(b.high, Isa::broadcast8(m + 24)));
    }

    static constexpr auto expand = gf16DeriveAffineMatrices;
    static constexpr auto expanded = gf16AffineMatrices;
};

template <class Isa, class Product>
struct Gf16SimdKernels {
    using V = typename Isa::V;
    static constexpr std::uint64_t kHalf = sizeof(V);
    static constexpr std::uint64_t kBlock = 2 * kHalf;

    static void prepare(std::uint8_t* destination, const std::uint8_t* source, std::uint64_t length) {
        for (std::uint64_t x = 0; x < length; x += kBlock) {
            V a, b;
            if (length - x >= kBlock) {
                a = Isa::loadu(source + x);
                b = Isa::loadu(source + x + kHalf);
            } else {
                alignas(64) std::uint8_t tail[kBlock] = {};
                std::memcpy(tail, source + x, static_cast<std::size_t>(length - x));
                a = Isa::load(tail);
                b = Isa::load(tail + kHalf);
            }
            Isa::store(destination + x, Isa::packHigh(a, b));
            Isa::store(destination + x + kHalf, Isa::packLow(a, b));
        }
    }

    static void finish(std::uint8_t* region, std::uint64_t length) {
        for (std::uint64_t x = 0; x < length; x += kBlock) {
            const V high = Isa::load(region + x);
            const V low = Isa::load(region + x + kHalf);
            Isa::store(region + x, Isa::unpackLow(low, high));
            Isa::store(region + x + kHalf, Isa::unpackHigh(low, high));
        }
    }

    template <bool Accumulate>
    static void multiplyRegion(std::uint8_t* destination, const std::uint8_t* source, std::uint64_t length,
                               const std::uint8_t* expanded) {
        // The constant stays in registers for the whole region.
        const typename Product::Constant c = Product::constant(expanded);
        for (std::uint64_t x = 0; x < length; x += kBlock) {
            const typename Product::Block b = Product::block(Isa::load(source + x), Isa::load(source + x + kHalf));
            V high, low;
            Product::multiply(b, c, high, low);
            if (Accumulate) {
                high = Isa::xor2(high, Isa::load(destination + x));
                low = Isa::xor2(low, Isa::load(destination + x + kHalf));
            }
            Isa::store(destination + x, high);
            Isa::store(destination + x + kHalf, low);
        }
    }

    // M destinations held in registers while every source of the group is folded in, so each
    // destination block is read and written once per call.
    template <unsigned M>
    static void multiplyAddGroup(std::uint8_t* const* destinations, const std::uint8_t* const* sources,
                                 unsigned srcCount, const std::uint8_t* const* coefficients, std::uint64_t length) {
        for (std::uint64_t x = 0; x < length; x += kBlock) {
            V high[M], low[M];
#pragma GCC unroll 16
            for (unsigned d = 0; d < M; ++d) {
                high[d] = Isa::load(destinations[d] + x);
                low[d] = Isa::load(destinations[d] + x + kHalf);
            }
            for (unsigned s = 0; s < srcCount; ++s) {
                const typename Product::Block b =
                    Product::block(Isa::load(sources[s] + x), Isa::load(sources[s] + x + kHalf));
#pragma GCC unroll 16
                for (unsigned d = 0; d < M; ++d) {
                    Product::multiplyAdd(b, coefficients[d * srcCount + s], high[d], low[d]);
                }
            }
#pragma GCC unroll 16
            for (unsigned d = 0; d < M; ++d) {
                Isa::store(destinations[d] + x, high[d]);
                Isa::store(destinations[d] + x + kHalf, low[d]);
            }
        }
    }

    static void multiplyAddMany(std::uint8_t* const* destinations, unsigned dstCount,
                                const std::uint8_t* const* sources, unsigned srcCount,
                                const std::uint8_t* const* coefficients, std::uint64_t length) {
        constexpr unsigned G = Isa::kGroup;
        static_assert(G >= 3 && G <= 8, "groups of 3 to 8 destinations");
        unsigned d = 0;
        for (; d + G <= dstCount; d += G)
            multiplyAddGroup<G>(destinations + d, sources, srcCount, coefficients + d * srcCount, length);
        if constexpr (G > 4) {
            for (; d + 4 <= dstCount; d += 4) {
                multiplyAddGroup<4>(destinations + d, sources, srcCount, coefficients + d * srcCount, length);
            }
        }
        switch (dstCount - d) {
            case 3:
                if constexpr (G > 3)
                    multiplyAddGroup<3>(destinations + d, sources, srcCount, coefficients + d * srcCount, length);
                break;
            case 2:
                multiplyAddGroup<2>(destinations + d, sources, srcCount, coefficients + d * srcCount, length);
                break;
            case 1:
                multiplyAddGroup<1>(destinations + d, sources, srcCount, coefficients + d * srcCount, length);
                break;
            default:
                break;
        }
    }

    static Gf16KernelSet kernelSet() {
        return {kBlock, Product::expand,       Product::expanded,    prepare,
                finish, multiplyRegion<false>, multiplyRegion<true>, multiplyAddMany};
    }
};

}  // namespace ovl::integrity::par2
