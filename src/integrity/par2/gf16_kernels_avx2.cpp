// The avx2 field backend: split-nibble products with 256-bit byte shuffles over 64-byte blocks
// (bytes 0..31 the high bytes of words 0-7, 16-23, 8-15, 24-31, bytes 32..63 their low bytes).
// Compiled for AVX2 here only; nothing in this file runs unless the processor has AVX2.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <immintrin.h>

#include "integrity/par2/gf16_kernels.h"

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

namespace ovl::par2 {
namespace {

using V = __m256i;

inline V load(const std::uint8_t* p) { return _mm256_load_si256(reinterpret_cast<const V*>(p)); }
inline void store(std::uint8_t* p, V v) { _mm256_store_si256(reinterpret_cast<V*>(p), v); }
inline V table(const std::uint8_t* p) {
    return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

void prepareAvx2(std::uint8_t* destination, const std::uint8_t* source, std::uint64_t length) {
    const V lowMask = _mm256_set1_epi16(0x00FF);
    for (std::uint64_t x = 0; x < length; x += 64) {
        V a, b;
        if (length - x >= 64) {
            a = _mm256_loadu_si256(reinterpret_cast<const V*>(source + x));
            b = _mm256_loadu_si256(reinterpret_cast<const V*>(source + x + 32));
        } else {
            alignas(32) std::uint8_t tail[64] = {};
            std::memcpy(tail, source + x, static_cast<std::size_t>(length - x));
            a = load(tail);
            b = load(tail + 32);
        }
        const V high = _mm256_packus_epi16(_mm256_srli_epi16(a, 8), _mm256_srli_epi16(b, 8));
        const V low = _mm256_packus_epi16(_mm256_and_si256(a, lowMask), _mm256_and_si256(b, lowMask));
        store(destination + x, high);
        store(destination + x + 32, low);
    }
}

void finishAvx2(std::uint8_t* region, std::uint64_t length) {
    for (std::uint64_t x = 0; x < length; x += 64) {
        const V high = load(region + x);
        const V low = load(region + x + 32);
        store(region + x, _mm256_unpacklo_epi8(low, high));
        store(region + x + 32, _mm256_unpackhi_epi8(low, high));
    }
}

// One block's product: the four nibbles of each word select from the eight tables.
struct Nibbles {
    V n0, n1, n2, n3;
};

inline Nibbles split(const std::uint8_t* block) {
    const V mask = _mm256_set1_epi8(0x0F);
    const V high = load(block);
    const V low = load(block + 32);
    return {_mm256_and_si256(low, mask), _mm256_and_si256(_mm256_srli_epi16(low, 4), mask),
            _mm256_and_si256(high, mask), _mm256_and_si256(_mm256_srli_epi16(high, 4), mask)};
}

inline void accumulate(V& high, V& low, const Nibbles& n, const std::uint8_t* t) {
    low = _mm256_xor_si256(low, _mm256_xor_si256(_mm256_shuffle_epi8(table(t), n.n0),
                                                 _mm256_shuffle_epi8(table(t + 32), n.n1)));
    high = _mm256_xor_si256(high, _mm256_xor_si256(_mm256_shuffle_epi8(table(t + 16), n.n0),
                                                   _mm256_shuffle_epi8(table(t + 48), n.n1)));
    low = _mm256_xor_si256(low, _mm256_xor_si256(_mm256_shuffle_epi8(table(t + 64), n.n2),
                                                 _mm256_shuffle_epi8(table(t + 96), n.n3)));
    high = _mm256_xor_si256(high, _mm256_xor_si256(_mm256_shuffle_epi8(table(t + 80), n.n2),
                                                   _mm256_shuffle_epi8(table(t + 112), n.n3)));
}

template <bool Accumulate>
void multiplyRegion(std::uint8_t* destination, const std::uint8_t* source, std::uint64_t length,
                    const std::uint8_t* tables) {
    // The tables stay in registers for the whole region.
    const V t0l = table(tables), t0h = table(tables + 16), t1l = table(tables + 32), t1h = table(tables + 48);
    const V t2l = table(tables + 64), t2h = table(tables + 80), t3l = table(tables + 96), t3h = table(tables + 112);
    for (std::uint64_t x = 0; x < length; x += 64) {
        const Nibbles n = split(source + x);
        V low = _mm256_xor_si256(_mm256_xor_si256(_mm256_shuffle_epi8(t0l, n.n0), _mm256_shuffle_epi8(t1l, n.n1)),
                                 _mm256_xor_si256(_mm256_shuffle_epi8(t2l, n.n2), _mm256_shuffle_epi8(t3l, n.n3)));
        V high = _mm256_xor_si256(_mm256_xor_si256(_mm256_shuffle_epi8(t0h, n.n0), _mm256_shuffle_epi8(t1h, n.n1)),
                                  _mm256_xor_si256(_mm256_shuffle_epi8(t2h, n.n2), _mm256_shuffle_epi8(t3h, n.n3)));
        if (Accumulate) {
            high = _mm256_xor_si256(high, load(destination + x));
            low = _mm256_xor_si256(low, load(destination + x + 32));
        }
        store(destination + x, high);
        store(destination + x + 32, low);
    }
}

void gf16MultiplyAvx2(std::uint8_t* d, const std::uint8_t* s, std::uint64_t n, const std::uint8_t* t) {
    multiplyRegion<false>(d, s, n, t);
}
void gf16MultiplyAddAvx2(std::uint8_t* d, const std::uint8_t* s, std::uint64_t n, const std::uint8_t* t) {
    multiplyRegion<true>(d, s, n, t);
}

// M destinations held in registers while every source of the group is folded in, so each
// destination block is read and written once per call.
template <unsigned M>
void multiplyAddGroup(std::uint8_t* const* destinations, const std::uint8_t* const* sources, unsigned srcCount,
                      const std::uint8_t* const* coefficients, std::uint64_t length) {
    for (std::uint64_t x = 0; x < length; x += 64) {
        V high[M], low[M];
#pragma GCC unroll 8
        for (unsigned d = 0; d < M; ++d) {
            high[d] = load(destinations[d] + x);
            low[d] = load(destinations[d] + x + 32);
        }
        for (unsigned s = 0; s < srcCount; ++s) {
            const Nibbles n = split(sources[s] + x);
#pragma GCC unroll 8
            for (unsigned d = 0; d < M; ++d) accumulate(high[d], low[d], n, coefficients[d * srcCount + s]);
        }
#pragma GCC unroll 8
        for (unsigned d = 0; d < M; ++d) {
            store(destinations[d] + x, high[d]);
            store(destinations[d] + x + 32, low[d]);
        }
    }
}

void multiplyAddManyAvx2(std::uint8_t* const* destinations, unsigned dstCount, const std::uint8_t* const* sources,
                         unsigned srcCount, const std::uint8_t* const* coefficients, std::uint64_t length) {
    unsigned d = 0;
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

const Gf16KernelSet& gf16Avx2Kernels() {
    static const Gf16KernelSet kernels{prepareAvx2, finishAvx2, gf16MultiplyAvx2, gf16MultiplyAddAvx2,
                                       multiplyAddManyAvx2};
    return kernels;
}

}  // namespace ovl::par2
