// Compiles the functions between OVL_CPU_TARGET_BEGIN(features) and OVL_CPU_TARGET_END for the
// named instruction sets only, so one file can hold the kernels that cpuFeatures() chooses at run
// time while the rest of the program keeps the baseline instruction set.
#pragma once

#define OVL_CPU_TARGET_PRAGMA(text) _Pragma(#text)

#if defined(__clang__)
#define OVL_CPU_TARGET_BEGIN(features) \
    OVL_CPU_TARGET_PRAGMA(clang attribute push(__attribute__((target(features))), apply_to = function))
#define OVL_CPU_TARGET_END OVL_CPU_TARGET_PRAGMA(clang attribute pop)
#else
#define OVL_CPU_TARGET_BEGIN(features) \
    OVL_CPU_TARGET_PRAGMA(GCC push_options) OVL_CPU_TARGET_PRAGMA(GCC target(features))
#define OVL_CPU_TARGET_END OVL_CPU_TARGET_PRAGMA(GCC pop_options)
#endif
