/*
 * Finds out once which vector instructions may be used, combining the processor's CPUID bits with
 * the register state that the operating system has enabled. Other architectures report no
 * features.
 */
#include "platform/cpu_features.h"

#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace ovl::platform {
namespace {

#if defined(__x86_64__) || defined(__i386__)

struct CpuidResult {
    unsigned a = 0, b = 0, c = 0, d = 0;
};

CpuidResult cpuid(unsigned leaf, unsigned subleaf) {
    CpuidResult r;
    __cpuid_count(leaf, subleaf, r.a, r.b, r.c, r.d);
    return r;
}

std::uint64_t readXcr0() {
    unsigned lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (static_cast<std::uint64_t>(hi) << 32) | lo;
}

CpuFeatures query() {
    CpuFeatures f;
    const unsigned maxLeaf = __get_cpuid_max(0, nullptr);
    if (maxLeaf < 1) return f;
    const CpuidResult l1 = cpuid(1, 0);
    f.ssse3 = (l1.c & (1u << 9)) != 0;
    f.sse42 = (l1.c & (1u << 20)) != 0;
    const bool osxsave = (l1.c & (1u << 27)) != 0;
    const bool avx = (l1.c & (1u << 28)) != 0;
    // XGETBV raises an invalid-opcode fault unless OSXSAVE is set, so this return must stay ahead
    // of readXcr0. The SSE flags found so far are kept.
    if (!osxsave || !avx || maxLeaf < 7) return f;
    const std::uint64_t xcr0 = readXcr0();
    // XMM and YMM state (bits 1, 2); opmask, upper ZMM halves and ZMM16-31 (bits 5, 6, 7).
    const bool ymmState = (xcr0 & 0x6) == 0x6;
    // An XCR0 of 0x07 gives YMM but not ZMM state; 0xE7 gives both.
    const bool zmmState = ymmState && (xcr0 & 0xE0) == 0xE0;
    const CpuidResult l7 = cpuid(7, 0);
    f.avx2 = ymmState && f.ssse3 && (l7.b & (1u << 5)) != 0;
    const bool avx512f = (l7.b & (1u << 16)) != 0;
    const bool avx512bw = (l7.b & (1u << 30)) != 0;
    const bool avx512vl = (l7.b & (1u << 31)) != 0;
    // Builds on avx2, so each wider flag implies the narrower ones.
    f.avx512bw = zmmState && f.avx2 && avx512f && avx512bw && avx512vl;
    f.gfni = f.avx512bw && (l7.c & (1u << 8)) != 0;
    return f;
}

#else

CpuFeatures query() { return {}; }

#endif

}  // namespace

const CpuFeatures& cpuFeatures() {
    static const CpuFeatures features = query();
    return features;
}

}  // namespace ovl::platform
