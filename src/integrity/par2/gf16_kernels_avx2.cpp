// The avx2 field backend: split-nibble products with 256-bit byte shuffles over 64-byte blocks
// (bytes 0..31 the high bytes of words 0-7, 16-23, 8-15, 24-31, bytes 32..63 their low bytes).
// Compiled for AVX2 here only; nothing in this file runs unless the processor has AVX2.
#include <immintrin.h>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "integrity/par2/gf16_kernels.h"
#include "platform/cpu_target.h"

OVL_CPU_TARGET_BEGIN("avx2")

#include "integrity/par2/gf16_simd_kernels.h"

namespace ovl::integrity::par2 {
namespace {

struct Avx2 {
    using V = __m256i;
    static constexpr unsigned kGroup = 4;

    static V load(const std::uint8_t* p) { return _mm256_load_si256(reinterpret_cast<const V*>(p)); }
    static V loadu(const std::uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const V*>(p)); }
    static void store(std::uint8_t* p, V v) { _mm256_store_si256(reinterpret_cast<V*>(p), v); }
    static V xor2(V a, V b) { return _mm256_xor_si256(a, b); }
    static V xor3(V a, V b, V c) { return _mm256_xor_si256(a, _mm256_xor_si256(b, c)); }
    static V packHigh(V a, V b) { return _mm256_packus_epi16(_mm256_srli_epi16(a, 8), _mm256_srli_epi16(b, 8)); }
    static V packLow(V a, V b) {
        const V lowMask = _mm256_set1_epi16(0x00FF);
        return _mm256_packus_epi16(_mm256_and_si256(a, lowMask), _mm256_and_si256(b, lowMask));
    }
    static V unpackLow(V low, V high) { return _mm256_unpacklo_epi8(low, high); }
    static V unpackHigh(V low, V high) { return _mm256_unpackhi_epi8(low, high); }
    static V broadcast16(const std::uint8_t* p) {
        return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    }
    static V shuffle(V table, V index) { return _mm256_shuffle_epi8(table, index); }
    static V lowNibbles(V v) { return _mm256_and_si256(v, _mm256_set1_epi8(0x0F)); }
    static V highNibbles(V v) { return _mm256_and_si256(_mm256_srli_epi16(v, 4), _mm256_set1_epi8(0x0F)); }
};

using Kernels = Gf16SimdKernels<Avx2, Gf16NibbleProduct<Avx2>>;

}  // namespace
}  // namespace ovl::integrity::par2

OVL_CPU_TARGET_END

namespace ovl::integrity::par2 {

const Gf16KernelSet& gf16Avx2Kernels() {
    static const Gf16KernelSet kernels = Kernels::kernelSet();
    return kernels;
}

}  // namespace ovl::integrity::par2
