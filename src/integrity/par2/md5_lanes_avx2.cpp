// The eight-lane MD5 compression: the steps of md5.cpp on 256-bit registers, each lane its own
// message. Compiled for AVX2 here only; nothing in this file runs unless the processor has AVX2.
#include <immintrin.h>

#include "integrity/par2/md5_lanes.h"

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

namespace ovl::par2 {
namespace {

using V = __m256i;

inline V add(V a, V b) { return _mm256_add_epi32(a, b); }
inline V rotl(V x, int s) { return _mm256_or_si256(_mm256_slli_epi32(x, s), _mm256_srli_epi32(x, 32 - s)); }
inline V k(std::uint32_t t) { return _mm256_set1_epi32(static_cast<int>(t)); }

inline V fF(V b, V c, V d) { return _mm256_xor_si256(d, _mm256_and_si256(b, _mm256_xor_si256(c, d))); }
inline V fG(V b, V c, V d) { return _mm256_or_si256(_mm256_and_si256(b, d), _mm256_andnot_si256(d, c)); }
inline V fH(V b, V c, V d) { return _mm256_xor_si256(b, _mm256_xor_si256(c, d)); }
inline V fI(V b, V c, V d) { return _mm256_xor_si256(c, _mm256_or_si256(b, _mm256_xor_si256(d, _mm256_set1_epi32(-1)))); }

#define OVL_MD5_STEP(f, a, b, c, d, xk, t, s) a = add(rotl(add(add(a, add(xk, k(t))), f(b, c, d)), s), b)

// The eight words at `offset` of each message, one register per word (lane i: message i).
inline void loadWords(V x[8], const std::uint8_t* const data[kMd5Lanes], std::size_t offset) {
    V r[8];
    for (std::size_t lane = 0; lane < kMd5Lanes; ++lane) {
        r[lane] = _mm256_loadu_si256(reinterpret_cast<const V*>(data[lane] + offset));
    }
    const V t0 = _mm256_unpacklo_epi32(r[0], r[1]), t1 = _mm256_unpackhi_epi32(r[0], r[1]);
    const V t2 = _mm256_unpacklo_epi32(r[2], r[3]), t3 = _mm256_unpackhi_epi32(r[2], r[3]);
    const V t4 = _mm256_unpacklo_epi32(r[4], r[5]), t5 = _mm256_unpackhi_epi32(r[4], r[5]);
    const V t6 = _mm256_unpacklo_epi32(r[6], r[7]), t7 = _mm256_unpackhi_epi32(r[6], r[7]);
    const V u0 = _mm256_unpacklo_epi64(t0, t2), u1 = _mm256_unpackhi_epi64(t0, t2);
    const V u2 = _mm256_unpacklo_epi64(t1, t3), u3 = _mm256_unpackhi_epi64(t1, t3);
    const V u4 = _mm256_unpacklo_epi64(t4, t6), u5 = _mm256_unpackhi_epi64(t4, t6);
    const V u6 = _mm256_unpacklo_epi64(t5, t7), u7 = _mm256_unpackhi_epi64(t5, t7);
    x[0] = _mm256_permute2x128_si256(u0, u4, 0x20);
    x[1] = _mm256_permute2x128_si256(u1, u5, 0x20);
    x[2] = _mm256_permute2x128_si256(u2, u6, 0x20);
    x[3] = _mm256_permute2x128_si256(u3, u7, 0x20);
    x[4] = _mm256_permute2x128_si256(u0, u4, 0x31);
    x[5] = _mm256_permute2x128_si256(u1, u5, 0x31);
    x[6] = _mm256_permute2x128_si256(u2, u6, 0x31);
    x[7] = _mm256_permute2x128_si256(u3, u7, 0x31);
}

}  // namespace

void md5CompressLanesAvx2(std::uint32_t states[kMd5Lanes][4], const std::uint8_t* const data[kMd5Lanes],
                          std::size_t blocks) {
    alignas(32) std::uint32_t column[4][kMd5Lanes];
    for (std::size_t lane = 0; lane < kMd5Lanes; ++lane) {
        for (int i = 0; i < 4; ++i) column[i][lane] = states[lane][i];
    }
    V a = _mm256_load_si256(reinterpret_cast<const V*>(column[0]));
    V b = _mm256_load_si256(reinterpret_cast<const V*>(column[1]));
    V c = _mm256_load_si256(reinterpret_cast<const V*>(column[2]));
    V d = _mm256_load_si256(reinterpret_cast<const V*>(column[3]));
    for (std::size_t block = 0; block < blocks; ++block) {
        V x[16];
        loadWords(x, data, block * 64);
        loadWords(x + 8, data, block * 64 + 32);
        const V aa = a, bb = b, cc = c, dd = d;

        OVL_MD5_STEP(fF, a, b, c, d, x[0], 0xd76aa478u, 7);
        OVL_MD5_STEP(fF, d, a, b, c, x[1], 0xe8c7b756u, 12);
        OVL_MD5_STEP(fF, c, d, a, b, x[2], 0x242070dbu, 17);
        OVL_MD5_STEP(fF, b, c, d, a, x[3], 0xc1bdceeeu, 22);
        OVL_MD5_STEP(fF, a, b, c, d, x[4], 0xf57c0fafu, 7);
        OVL_MD5_STEP(fF, d, a, b, c, x[5], 0x4787c62au, 12);
        OVL_MD5_STEP(fF, c, d, a, b, x[6], 0xa8304613u, 17);
        OVL_MD5_STEP(fF, b, c, d, a, x[7], 0xfd469501u, 22);
        OVL_MD5_STEP(fF, a, b, c, d, x[8], 0x698098d8u, 7);
        OVL_MD5_STEP(fF, d, a, b, c, x[9], 0x8b44f7afu, 12);
        OVL_MD5_STEP(fF, c, d, a, b, x[10], 0xffff5bb1u, 17);
        OVL_MD5_STEP(fF, b, c, d, a, x[11], 0x895cd7beu, 22);
        OVL_MD5_STEP(fF, a, b, c, d, x[12], 0x6b901122u, 7);
        OVL_MD5_STEP(fF, d, a, b, c, x[13], 0xfd987193u, 12);
        OVL_MD5_STEP(fF, c, d, a, b, x[14], 0xa679438eu, 17);
        OVL_MD5_STEP(fF, b, c, d, a, x[15], 0x49b40821u, 22);

        OVL_MD5_STEP(fG, a, b, c, d, x[1], 0xf61e2562u, 5);
        OVL_MD5_STEP(fG, d, a, b, c, x[6], 0xc040b340u, 9);
        OVL_MD5_STEP(fG, c, d, a, b, x[11], 0x265e5a51u, 14);
        OVL_MD5_STEP(fG, b, c, d, a, x[0], 0xe9b6c7aau, 20);
        OVL_MD5_STEP(fG, a, b, c, d, x[5], 0xd62f105du, 5);
        OVL_MD5_STEP(fG, d, a, b, c, x[10], 0x02441453u, 9);
        OVL_MD5_STEP(fG, c, d, a, b, x[15], 0xd8a1e681u, 14);
        OVL_MD5_STEP(fG, b, c, d, a, x[4], 0xe7d3fbc8u, 20);
        OVL_MD5_STEP(fG, a, b, c, d, x[9], 0x21e1cde6u, 5);
        OVL_MD5_STEP(fG, d, a, b, c, x[14], 0xc33707d6u, 9);
        OVL_MD5_STEP(fG, c, d, a, b, x[3], 0xf4d50d87u, 14);
        OVL_MD5_STEP(fG, b, c, d, a, x[8], 0x455a14edu, 20);
        OVL_MD5_STEP(fG, a, b, c, d, x[13], 0xa9e3e905u, 5);
        OVL_MD5_STEP(fG, d, a, b, c, x[2], 0xfcefa3f8u, 9);
        OVL_MD5_STEP(fG, c, d, a, b, x[7], 0x676f02d9u, 14);
        OVL_MD5_STEP(fG, b, c, d, a, x[12], 0x8d2a4c8au, 20);

        OVL_MD5_STEP(fH, a, b, c, d, x[5], 0xfffa3942u, 4);
        OVL_MD5_STEP(fH, d, a, b, c, x[8], 0x8771f681u, 11);
        OVL_MD5_STEP(fH, c, d, a, b, x[11], 0x6d9d6122u, 16);
        OVL_MD5_STEP(fH, b, c, d, a, x[14], 0xfde5380cu, 23);
        OVL_MD5_STEP(fH, a, b, c, d, x[1], 0xa4beea44u, 4);
        OVL_MD5_STEP(fH, d, a, b, c, x[4], 0x4bdecfa9u, 11);
        OVL_MD5_STEP(fH, c, d, a, b, x[7], 0xf6bb4b60u, 16);
        OVL_MD5_STEP(fH, b, c, d, a, x[10], 0xbebfbc70u, 23);
        OVL_MD5_STEP(fH, a, b, c, d, x[13], 0x289b7ec6u, 4);
        OVL_MD5_STEP(fH, d, a, b, c, x[0], 0xeaa127fau, 11);
        OVL_MD5_STEP(fH, c, d, a, b, x[3], 0xd4ef3085u, 16);
        OVL_MD5_STEP(fH, b, c, d, a, x[6], 0x04881d05u, 23);
        OVL_MD5_STEP(fH, a, b, c, d, x[9], 0xd9d4d039u, 4);
        OVL_MD5_STEP(fH, d, a, b, c, x[12], 0xe6db99e5u, 11);
        OVL_MD5_STEP(fH, c, d, a, b, x[15], 0x1fa27cf8u, 16);
        OVL_MD5_STEP(fH, b, c, d, a, x[2], 0xc4ac5665u, 23);

        OVL_MD5_STEP(fI, a, b, c, d, x[0], 0xf4292244u, 6);
        OVL_MD5_STEP(fI, d, a, b, c, x[7], 0x432aff97u, 10);
        OVL_MD5_STEP(fI, c, d, a, b, x[14], 0xab9423a7u, 15);
        OVL_MD5_STEP(fI, b, c, d, a, x[5], 0xfc93a039u, 21);
        OVL_MD5_STEP(fI, a, b, c, d, x[12], 0x655b59c3u, 6);
        OVL_MD5_STEP(fI, d, a, b, c, x[3], 0x8f0ccc92u, 10);
        OVL_MD5_STEP(fI, c, d, a, b, x[10], 0xffeff47du, 15);
        OVL_MD5_STEP(fI, b, c, d, a, x[1], 0x85845dd1u, 21);
        OVL_MD5_STEP(fI, a, b, c, d, x[8], 0x6fa87e4fu, 6);
        OVL_MD5_STEP(fI, d, a, b, c, x[15], 0xfe2ce6e0u, 10);
        OVL_MD5_STEP(fI, c, d, a, b, x[6], 0xa3014314u, 15);
        OVL_MD5_STEP(fI, b, c, d, a, x[13], 0x4e0811a1u, 21);
        OVL_MD5_STEP(fI, a, b, c, d, x[4], 0xf7537e82u, 6);
        OVL_MD5_STEP(fI, d, a, b, c, x[11], 0xbd3af235u, 10);
        OVL_MD5_STEP(fI, c, d, a, b, x[2], 0x2ad7d2bbu, 15);
        OVL_MD5_STEP(fI, b, c, d, a, x[9], 0xeb86d391u, 21);

        a = add(a, aa);
        b = add(b, bb);
        c = add(c, cc);
        d = add(d, dd);
    }
    _mm256_store_si256(reinterpret_cast<V*>(column[0]), a);
    _mm256_store_si256(reinterpret_cast<V*>(column[1]), b);
    _mm256_store_si256(reinterpret_cast<V*>(column[2]), c);
    _mm256_store_si256(reinterpret_cast<V*>(column[3]), d);
    for (std::size_t lane = 0; lane < kMd5Lanes; ++lane) {
        for (int i = 0; i < 4; ++i) states[lane][i] = column[i][lane];
    }
}

#undef OVL_MD5_STEP

}  // namespace ovl::par2

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
