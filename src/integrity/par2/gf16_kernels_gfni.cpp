// The gfni field backend: each product byte is two GF(2)-linear maps of the source's two bytes,
// computed with the GF(2^8) affine instruction on 512-bit registers. Same 128-byte block layout
// as the avx512 backend. Compiled for AVX-512 BW and GFNI here only; nothing in this file runs
// unless the processor has both.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <immintrin.h>

#include "integrity/par2/gf16_kernels.h"

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f,avx512bw,avx512vl,gfni"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw,avx512vl,gfni")
#endif

namespace ovl::par2 {
namespace {

using V = __m512i;

inline V load(const std::uint8_t* p) { return _mm512_load_si512(p); }
inline void store(std::uint8_t* p, V v) { _mm512_store_si512(p, v); }
inline V matrix(const std::uint8_t* p) {
    long long m;
    std::memcpy(&m, p, sizeof m);
    V broadcast = _mm512_set1_epi64(m);
#if defined(__clang__)
    // clang 14 folds this broadcast into the affine instruction with a wrongly scaled
    // displacement (it reads the matrix 64 bytes per step apart instead of 8); keeping the
    // broadcast in a register of its own avoids the folding.
    __asm__("" : "+v"(broadcast));
#endif
    return broadcast;
}
inline V xor3(V a, V b, V c) { return _mm512_ternarylogic_epi32(a, b, c, 0x96); }
inline V affine(V x, V m) { return _mm512_gf2p8affine_epi64_epi8(x, m, 0); }

void prepareGfni(std::uint8_t* destination, const std::uint8_t* source, std::uint64_t length) {
    const V lowMask = _mm512_set1_epi16(0x00FF);
    for (std::uint64_t x = 0; x < length; x += 128) {
        V a, b;
        if (length - x >= 128) {
            a = _mm512_loadu_si512(source + x);
            b = _mm512_loadu_si512(source + x + 64);
        } else {
            alignas(64) std::uint8_t tail[128] = {};
            std::memcpy(tail, source + x, static_cast<std::size_t>(length - x));
            a = load(tail);
            b = load(tail + 64);
        }
        const V high = _mm512_packus_epi16(_mm512_srli_epi16(a, 8), _mm512_srli_epi16(b, 8));
        const V low = _mm512_packus_epi16(_mm512_and_si512(a, lowMask), _mm512_and_si512(b, lowMask));
        store(destination + x, high);
        store(destination + x + 64, low);
    }
}

void finishGfni(std::uint8_t* region, std::uint64_t length) {
    for (std::uint64_t x = 0; x < length; x += 128) {
        const V high = load(region + x);
        const V low = load(region + x + 64);
        store(region + x, _mm512_unpacklo_epi8(low, high));
        store(region + x + 64, _mm512_unpackhi_epi8(low, high));
    }
}

template <bool Accumulate>
void multiplyRegion(std::uint8_t* destination, const std::uint8_t* source, std::uint64_t length,
                    const std::uint8_t* matrices) {
    const V lowFromLow = matrix(matrices), lowFromHigh = matrix(matrices + 8);
    const V highFromLow = matrix(matrices + 16), highFromHigh = matrix(matrices + 24);
    for (std::uint64_t x = 0; x < length; x += 128) {
        const V h = load(source + x);
        const V l = load(source + x + 64);
        V high = _mm512_xor_si512(affine(l, highFromLow), affine(h, highFromHigh));
        V low = _mm512_xor_si512(affine(l, lowFromLow), affine(h, lowFromHigh));
        if (Accumulate) {
            high = _mm512_xor_si512(high, load(destination + x));
            low = _mm512_xor_si512(low, load(destination + x + 64));
        }
        store(destination + x, high);
        store(destination + x + 64, low);
    }
}

void gf16MultiplyGfni(std::uint8_t* d, const std::uint8_t* s, std::uint64_t n, const std::uint8_t* m) {
    multiplyRegion<false>(d, s, n, m);
}
void gf16MultiplyAddGfni(std::uint8_t* d, const std::uint8_t* s, std::uint64_t n, const std::uint8_t* m) {
    multiplyRegion<true>(d, s, n, m);
}

template <unsigned M>
void multiplyAddGroup(std::uint8_t* const* destinations, const std::uint8_t* const* sources, unsigned srcCount,
                      const std::uint8_t* const* coefficients, std::uint64_t length) {
    for (std::uint64_t x = 0; x < length; x += 128) {
        V high[M], low[M];
#pragma GCC unroll 16
        for (unsigned d = 0; d < M; ++d) {
            high[d] = load(destinations[d] + x);
            low[d] = load(destinations[d] + x + 64);
        }
        for (unsigned s = 0; s < srcCount; ++s) {
            const V h = load(sources[s] + x);
            const V l = load(sources[s] + x + 64);
#pragma GCC unroll 16
            for (unsigned d = 0; d < M; ++d) {
                const std::uint8_t* md = coefficients[d * srcCount + s];
                low[d] = xor3(low[d], affine(l, matrix(md)), affine(h, matrix(md + 8)));
                high[d] = xor3(high[d], affine(l, matrix(md + 16)), affine(h, matrix(md + 24)));
            }
        }
#pragma GCC unroll 16
        for (unsigned d = 0; d < M; ++d) {
            store(destinations[d] + x, high[d]);
            store(destinations[d] + x + 64, low[d]);
        }
    }
}

void multiplyAddManyGfni(std::uint8_t* const* destinations, unsigned dstCount, const std::uint8_t* const* sources,
                         unsigned srcCount, const std::uint8_t* const* coefficients, std::uint64_t length) {
    unsigned d = 0;
    for (; d + 8 <= dstCount; d += 8) multiplyAddGroup<8>(destinations + d, sources, srcCount, coefficients + d * srcCount, length);
    for (; d + 4 <= dstCount; d += 4) multiplyAddGroup<4>(destinations + d, sources, srcCount, coefficients + d * srcCount, length);
    switch (dstCount - d) {
        case 3: multiplyAddGroup<3>(destinations + d, sources, srcCount, coefficients + d * srcCount, length); break;
        case 2: multiplyAddGroup<2>(destinations + d, sources, srcCount, coefficients + d * srcCount, length); break;
        case 1: multiplyAddGroup<1>(destinations + d, sources, srcCount, coefficients + d * srcCount, length); break;
        default: break;
    }
}

}  // namespace
}  // namespace ovl::par2

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

namespace ovl::par2 {

const Gf16KernelSet& gf16GfniKernels() {
    static const Gf16KernelSet kernels{prepareGfni, finishGfni, gf16MultiplyGfni, gf16MultiplyAddGfni,
                                       multiplyAddManyGfni};
    return kernels;
}

}  // namespace ovl::par2
