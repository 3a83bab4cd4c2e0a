// The avx512 field backend: split-nibble products with 512-bit byte shuffles over 128-byte
// blocks. Compiled for AVX-512 BW here only; nothing in this file runs unless the processor has it.
#include <immintrin.h>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "integrity/par2/gf16_kernels.h"
#include "platform/cpu_target.h"

OVL_CPU_TARGET_BEGIN("avx512f,avx512bw,avx512vl")
#if !defined(__clang__)
// g++ 12 flags the deliberately undefined upper part inside _mm512_broadcast_i32x4 where the
// kernels inline it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

#include "integrity/par2/gf16_avx512_operations.h"
#include "integrity/par2/gf16_simd_kernels.h"

namespace ovl::integrity::par2 {
namespace {

using Kernels = Gf16SimdKernels<Avx512, Gf16NibbleProduct<Avx512>>;

}  // namespace
}  // namespace ovl::integrity::par2

#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif
OVL_CPU_TARGET_END

namespace ovl::integrity::par2 {

const Gf16KernelSet& gf16Avx512Kernels() {
    static const Gf16KernelSet kernels = Kernels::kernelSet();
    return kernels;
}

}  // namespace ovl::integrity::par2
