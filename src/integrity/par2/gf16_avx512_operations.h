// The 512-bit vector operations shared by the avx512 and gfni field backends (128-byte blocks:
// bytes 0..63 the high bytes of words 0-7, 32-39, 8-15, 40-47, 16-23, 48-55, 24-31, 56-63,
// bytes 64..127 their low bytes, the order of a per-lane byte pack). Included only by their
// kernel files, after they switched on AVX-512 BW.
#pragma once

#include <immintrin.h>
#include <cstdint>

namespace ovl::integrity::par2 {
namespace {

struct Avx512 {
    using V = __m512i;
    static constexpr unsigned kGroup = 8;

    static V load(const std::uint8_t* p) { return _mm512_load_si512(p); }
    static V loadu(const std::uint8_t* p) { return _mm512_loadu_si512(p); }
    static void store(std::uint8_t* p, V v) { _mm512_store_si512(p, v); }
    static V xor2(V a, V b) { return _mm512_xor_si512(a, b); }
    static V xor3(V a, V b, V c) { return _mm512_ternarylogic_epi32(a, b, c, 0x96); }
    static V packHigh(V a, V b) { return _mm512_packus_epi16(_mm512_srli_epi16(a, 8), _mm512_srli_epi16(b, 8)); }
    static V packLow(V a, V b) {
        const V lowMask = _mm512_set1_epi16(0x00FF);
        return _mm512_packus_epi16(_mm512_and_si512(a, lowMask), _mm512_and_si512(b, lowMask));
    }
    static V unpackLow(V low, V high) { return _mm512_unpacklo_epi8(low, high); }
    static V unpackHigh(V low, V high) { return _mm512_unpackhi_epi8(low, high); }
    static V broadcast16(const std::uint8_t* p) {
        return _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    }
    static V shuffle(V table, V index) { return _mm512_shuffle_epi8(table, index); }
    static V lowNibbles(V v) { return _mm512_and_si512(v, _mm512_set1_epi8(0x0F)); }
    static V highNibbles(V v) { return _mm512_and_si512(_mm512_srli_epi16(v, 4), _mm512_set1_epi8(0x0F)); }
};

}  // namespace
}  // namespace ovl::integrity::par2
