// The avx512 field backend: split-nibble products with 512-bit byte shuffles over 128-byte
// blocks (bytes 0..63 the high bytes of words 0-7, 32-39, 8-15, 40-47, 16-23, 48-55, 24-31,
// 56-63, bytes 64..127 their low bytes: the order of a per-lane byte pack).
// Compiled for AVX-512 BW here only; nothing in this file runs unless the processor has it.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <immintrin.h>

#include "integrity/par2/gf16_kernels.h"

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f,avx512bw,avx512vl"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw,avx512vl")
#endif
#if !defined(__clang__)
// g++ 12 flags the deliberately undefined upper part inside _mm512_broadcast_i32x4.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

namespace ovl::par2 {
namespace {

using V = __m512i;

inline V load(const std::uint8_t* p) { return _mm512_load_si512(p); }
inline void store(std::uint8_t* p, V v) { _mm512_store_si512(p, v); }
inline V table(const std::uint8_t* p) {
    return _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}
inline V xor3(V a, V b, V c) { return _mm512_ternarylogic_epi32(a, b, c, 0x96); }

void prepareAvx512(std::uint8_t* destination, const std::uint8_t* source, std::uint64_t length) {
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

void finishAvx512(std::uint8_t* region, std::uint64_t length) {
    for (std::uint64_t x = 0; x < length; x += 128) {
        const V high = load(region + x);
        const V low = load(region + x + 64);
        store(region + x, _mm512_unpacklo_epi8(low, high));
        store(region + x + 64, _mm512_unpackhi_epi8(low, high));
    }
}

struct Nibbles {
    V n0, n1, n2, n3;
};

inline Nibbles split(const std::uint8_t* block) {
    const V mask = _mm512_set1_epi8(0x0F);
    const V high = load(block);
    const V low = load(block + 64);
    return {_mm512_and_si512(low, mask), _mm512_and_si512(_mm512_srli_epi16(low, 4), mask),
            _mm512_and_si512(high, mask), _mm512_and_si512(_mm512_srli_epi16(high, 4), mask)};
}

inline void accumulate(V& high, V& low, const Nibbles& n, const std::uint8_t* t) {
    low = xor3(low, _mm512_shuffle_epi8(table(t), n.n0), _mm512_shuffle_epi8(table(t + 32), n.n1));
    high = xor3(high, _mm512_shuffle_epi8(table(t + 16), n.n0), _mm512_shuffle_epi8(table(t + 48), n.n1));
    low = xor3(low, _mm512_shuffle_epi8(table(t + 64), n.n2), _mm512_shuffle_epi8(table(t + 96), n.n3));
    high = xor3(high, _mm512_shuffle_epi8(table(t + 80), n.n2), _mm512_shuffle_epi8(table(t + 112), n.n3));
}

template <bool Accumulate>
void multiplyRegion(std::uint8_t* destination, const std::uint8_t* source, std::uint64_t length,
                    const std::uint8_t* tables) {
    const V t0l = table(tables), t0h = table(tables + 16), t1l = table(tables + 32), t1h = table(tables + 48);
    const V t2l = table(tables + 64), t2h = table(tables + 80), t3l = table(tables + 96), t3h = table(tables + 112);
    for (std::uint64_t x = 0; x < length; x += 128) {
        const Nibbles n = split(source + x);
        V low = Accumulate ? load(destination + x + 64) : _mm512_setzero_si512();
        V high = Accumulate ? load(destination + x) : _mm512_setzero_si512();
        low = xor3(low, _mm512_shuffle_epi8(t0l, n.n0), _mm512_shuffle_epi8(t1l, n.n1));
        high = xor3(high, _mm512_shuffle_epi8(t0h, n.n0), _mm512_shuffle_epi8(t1h, n.n1));
        low = xor3(low, _mm512_shuffle_epi8(t2l, n.n2), _mm512_shuffle_epi8(t3l, n.n3));
        high = xor3(high, _mm512_shuffle_epi8(t2h, n.n2), _mm512_shuffle_epi8(t3h, n.n3));
        store(destination + x, high);
        store(destination + x + 64, low);
    }
}

void gf16MultiplyAvx512(std::uint8_t* d, const std::uint8_t* s, std::uint64_t n, const std::uint8_t* t) {
    multiplyRegion<false>(d, s, n, t);
}
void gf16MultiplyAddAvx512(std::uint8_t* d, const std::uint8_t* s, std::uint64_t n, const std::uint8_t* t) {
    multiplyRegion<true>(d, s, n, t);
}

template <unsigned M>
void multiplyAddGroup(std::uint8_t* const* destinations, const std::uint8_t* const* sources, unsigned srcCount,
                      const std::uint8_t* const* coefficients, std::uint64_t length) {
    for (std::uint64_t x = 0; x < length; x += 128) {
        V high[M], low[M];
#pragma GCC unroll 8
        for (unsigned d = 0; d < M; ++d) {
            high[d] = load(destinations[d] + x);
            low[d] = load(destinations[d] + x + 64);
        }
        for (unsigned s = 0; s < srcCount; ++s) {
            const Nibbles n = split(sources[s] + x);
#pragma GCC unroll 8
            for (unsigned d = 0; d < M; ++d) accumulate(high[d], low[d], n, coefficients[d * srcCount + s]);
        }
#pragma GCC unroll 8
        for (unsigned d = 0; d < M; ++d) {
            store(destinations[d] + x, high[d]);
            store(destinations[d] + x + 64, low[d]);
        }
    }
}

void multiplyAddManyAvx512(std::uint8_t* const* destinations, unsigned dstCount, const std::uint8_t* const* sources,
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

#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

namespace ovl::par2 {

const Gf16KernelSet& gf16Avx512Kernels() {
    static const Gf16KernelSet kernels{prepareAvx512, finishAvx512, gf16MultiplyAvx512, gf16MultiplyAddAvx512,
                                       multiplyAddManyAvx512};
    return kernels;
}

}  // namespace ovl::par2
