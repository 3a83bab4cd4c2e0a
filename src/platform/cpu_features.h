// What the processor and the operating system let the program's vector code use.
#pragma once

namespace ovl::platform {

// Each flag is set only when the processor reports the instructions and the operating system
// saves the register state they need (XSAVE enabled for YMM, and for ZMM and opmask registers).
struct CpuFeatures {
    bool ssse3 = false;
    bool sse42 = false;  // with it the CRC-32C instruction
    bool avx2 = false;
    bool avx512bw = false;  // with AVX-512 F and VL
    bool gfni = false;      // the GF(2^8) affine instructions on 512-bit registers (with avx512bw)
};

// Queried once, on first use, and the same answer afterwards.
const CpuFeatures& cpuFeatures();

}  // namespace ovl::platform
