// The ssse3 field backend: split-nibble products with 128-bit byte shuffles over 32-byte blocks
// (bytes 0..15 the high bytes of words 0..15 in order, bytes 16..31 their low bytes).
// Compiled for SSSE3 here only; nothing in this file runs unless the processor has SSSE3.
#include <immintrin.h>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "integrity/par2/gf16_kernels.h"
#include "platform/cpu_target.h"

OVL_CPU_TARGET_BEGIN("ssse3")

#include "integrity/par2/gf16_simd_kernels.h"

namespace ovl::integrity::par2 {
namespace {

struct Ssse3 {
    using V = __m128i;
    static constexpr unsigned kGroup = 3;

    static V load(const std::uint8_t* p) { return _mm_load_si128(reinterpret_cast<const V*>(p)); }
    static V loadu(const std::uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const V*>(p)); }
    static void store(std::uint8_t* p, V v) { _mm_store_si128(reinterpret_cast<V*>(p), v); }
    static V xor2(V a, V b) { return _mm_xor_si128(a, b); }
    static V xor3(V a, V b, V c) { return _mm_xor_si128(a, _mm_xor_si128(b, c)); }
    static V packHigh(V a, V b) { return _mm_packus_epi16(_mm_srli_epi16(a, 8), _mm_srli_epi16(b, 8)); }
    static V packLow(V a, V b) {
        const V lowMask = _mm_set1_epi16(0x00FF);
        return _mm_packus_epi16(_mm_and_si128(a, lowMask), _mm_and_si128(b, lowMask));
    }
    static V unpackLow(V low, V high) { return _mm_unpacklo_epi8(low, high); }
    static V unpackHigh(V low, V high) { return _mm_unpackhi_epi8(low, high); }
    static V broadcast16(const std::uint8_t* p) { return loadu(p); }
    static V shuffle(V table, V index) { return _mm_shuffle_epi8(table, index); }
    static V lowNibbles(V v) { return _mm_and_si128(v, _mm_set1_epi8(0x0F)); }
    static V highNibbles(V v) { return _mm_and_si128(_mm_srli_epi16(v, 4), _mm_set1_epi8(0x0F)); }
};

using Kernels = Gf16SimdKernels<Ssse3, Gf16NibbleProduct<Ssse3>>;

}  // namespace
}  // namespace ovl::integrity::par2

OVL_CPU_TARGET_END

namespace ovl::integrity::par2 {

const Gf16KernelSet& gf16Ssse3Kernels() {
    static const Gf16KernelSet kernels = Kernels::kernelSet();
    return kernels;
}

}  // namespace ovl::integrity::par2
