// The ssse3 field backend: split-nibble products with 128-bit byte shuffles over 32-byte blocks
// (bytes 0..15 the high bytes of words 0..15 in order, bytes 16..31 their low bytes).
// Compiled for SSSE3 here only; nothing in this file runs unless the processor has SSSE3.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <immintrin.h>

#include "integrity/par2/gf16_kernels.h"

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("ssse3"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("ssse3")
#endif

namespace ovl::par2 {
namespace {

using V = __m128i;

inline V load(const std::uint8_t* p) { return _mm_load_si128(reinterpret_cast<const V*>(p)); }
inline void store(std::uint8_t* p, V v) { _mm_store_si128(reinterpret_cast<V*>(p), v); }
inline V table(const std::uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const V*>(p)); }

void prepareSsse3(std::uint8_t* destination, const std::uint8_t* source, std::uint64_t length) {
    const V lowMask = _mm_set1_epi16(0x00FF);
    for (std::uint64_t x = 0; x < length; x += 32) {
        V a, b;
        if (length - x >= 32) {
            a = _mm_loadu_si128(reinterpret_cast<const V*>(source + x));
            b = _mm_loadu_si128(reinterpret_cast<const V*>(source + x + 16));
        } else {
            alignas(16) std::uint8_t tail[32] = {};
            std::memcpy(tail, source + x, static_cast<std::size_t>(length - x));
            a = load(tail);
            b = load(tail + 16);
        }
        const V high = _mm_packus_epi16(_mm_srli_epi16(a, 8), _mm_srli_epi16(b, 8));
        const V low = _mm_packus_epi16(_mm_and_si128(a, lowMask), _mm_and_si128(b, lowMask));
        store(destination + x, high);
        store(destination + x + 16, low);
    }
}

void finishSsse3(std::uint8_t* region, std::uint64_t length) {
    for (std::uint64_t x = 0; x < length; x += 32) {
        const V high = load(region + x);
        const V low = load(region + x + 16);
        store(region + x, _mm_unpacklo_epi8(low, high));
        store(region + x + 16, _mm_unpackhi_epi8(low, high));
    }
}

struct Nibbles {
    V n0, n1, n2, n3;
};

inline Nibbles split(const std::uint8_t* block) {
    const V mask = _mm_set1_epi8(0x0F);
    const V high = load(block);
    const V low = load(block + 16);
    return {_mm_and_si128(low, mask), _mm_and_si128(_mm_srli_epi16(low, 4), mask), _mm_and_si128(high, mask),
            _mm_and_si128(_mm_srli_epi16(high, 4), mask)};
}

inline void accumulate(V& high, V& low, const Nibbles& n, const std::uint8_t* t) {
    low = _mm_xor_si128(low, _mm_xor_si128(_mm_shuffle_epi8(table(t), n.n0), _mm_shuffle_epi8(table(t + 32), n.n1)));
    high = _mm_xor_si128(high,
                         _mm_xor_si128(_mm_shuffle_epi8(table(t + 16), n.n0), _mm_shuffle_epi8(table(t + 48), n.n1)));
    low = _mm_xor_si128(low,
                        _mm_xor_si128(_mm_shuffle_epi8(table(t + 64), n.n2), _mm_shuffle_epi8(table(t + 96), n.n3)));
    high = _mm_xor_si128(high,
                         _mm_xor_si128(_mm_shuffle_epi8(table(t + 80), n.n2), _mm_shuffle_epi8(table(t + 112), n.n3)));
}

template <bool Accumulate>
void multiplyRegion(std::uint8_t* destination, const std::uint8_t* source, std::uint64_t length,
                    const std::uint8_t* tables) {
    for (std::uint64_t x = 0; x < length; x += 32) {
        V high = _mm_setzero_si128();
        V low = _mm_setzero_si128();
        if (Accumulate) {
            high = load(destination + x);
            low = load(destination + x + 16);
        }
        accumulate(high, low, split(source + x), tables);
        store(destination + x, high);
        store(destination + x + 16, low);
    }
}

void gf16MultiplySsse3(std::uint8_t* d, const std::uint8_t* s, std::uint64_t n, const std::uint8_t* t) {
    multiplyRegion<false>(d, s, n, t);
}
void gf16MultiplyAddSsse3(std::uint8_t* d, const std::uint8_t* s, std::uint64_t n, const std::uint8_t* t) {
    multiplyRegion<true>(d, s, n, t);
}

template <unsigned M>
void multiplyAddGroup(std::uint8_t* const* destinations, const std::uint8_t* const* sources, unsigned srcCount,
                      const std::uint8_t* const* coefficients, std::uint64_t length) {
    for (std::uint64_t x = 0; x < length; x += 32) {
        V high[M], low[M];
#pragma GCC unroll 8
        for (unsigned d = 0; d < M; ++d) {
            high[d] = load(destinations[d] + x);
            low[d] = load(destinations[d] + x + 16);
        }
        for (unsigned s = 0; s < srcCount; ++s) {
            const Nibbles n = split(sources[s] + x);
#pragma GCC unroll 8
            for (unsigned d = 0; d < M; ++d) accumulate(high[d], low[d], n, coefficients[d * srcCount + s]);
        }
#pragma GCC unroll 8
        for (unsigned d = 0; d < M; ++d) {
            store(destinations[d] + x, high[d]);
            store(destinations[d] + x + 16, low[d]);
        }
    }
}

void multiplyAddManySsse3(std::uint8_t* const* destinations, unsigned dstCount, const std::uint8_t* const* sources,
                          unsigned srcCount, const std::uint8_t* const* coefficients, std::uint64_t length) {
    unsigned d = 0;
    for (; d + 3 <= dstCount; d += 3) multiplyAddGroup<3>(destinations + d, sources, srcCount, coefficients + d * srcCount, length);
    switch (dstCount - d) {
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

const Gf16KernelSet& gf16Ssse3Kernels() {
    static const Gf16KernelSet kernels{prepareSsse3, finishSsse3, gf16MultiplySsse3, gf16MultiplyAddSsse3,
                                       multiplyAddManySsse3};
    return kernels;
}

}  // namespace ovl::par2
