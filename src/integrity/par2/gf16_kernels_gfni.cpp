// The gfni field backend: each product byte is two GF(2)-linear maps of the source's two bytes,
// computed with the GF(2^8) affine instruction on 512-bit registers, in the avx512 backend's
// block layout. Compiled for AVX-512 BW and GFNI here only; nothing in this file runs unless the
// processor has both.
#include <immintrin.h>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "integrity/par2/gf16_kernels.h"
#include "platform/cpu_target.h"

OVL_CPU_TARGET_BEGIN("avx512f,avx512bw,avx512vl,gfni")

#include "integrity/par2/gf16_avx512_operations.h"
#include "integrity/par2/gf16_simd_kernels.h"

namespace ovl::integrity::par2 {
namespace {

struct Gfni : Avx512 {
    static V broadcast8(const std::uint8_t* p) {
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
    static V affine(V x, V matrix) { return _mm512_gf2p8affine_epi64_epi8(x, matrix, 0); }
};

using Kernels = Gf16SimdKernels<Gfni, Gf16AffineProduct<Gfni>>;

}  // namespace
}  // namespace ovl::integrity::par2

OVL_CPU_TARGET_END

namespace ovl::integrity::par2 {

const Gf16KernelSet& gf16GfniKernels() {
    static const Gf16KernelSet kernels = Kernels::kernelSet();
    return kernels;
}

}  // namespace ovl::integrity::par2
