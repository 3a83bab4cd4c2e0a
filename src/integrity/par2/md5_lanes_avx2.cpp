// The eight-lane MD5 compression: the steps of md5.cpp on 256-bit registers, each lane its own
// message. Compiled for AVX2 here only; nothing in this file runs unless the processor has AVX2.
#include <immintrin.h>

#include "integrity/par2/md5_lanes.h"
#include "integrity/par2/md5_steps.h"
#include "platform/cpu_target.h"

OVL_CPU_TARGET_BEGIN("avx2")

namespace ovl::integrity::par2 {
namespace {

using V = __m256i;

inline V add(V a, V b) { return _mm256_add_epi32(a, b); }
// AVX2 has no 32-bit rotate, so it is built from two shifts.
inline V rotl(V x, int s) { return _mm256_or_si256(_mm256_slli_epi32(x, s), _mm256_srli_epi32(x, 32 - s)); }
inline V k(std::uint32_t t) { return _mm256_set1_epi32(static_cast<int>(t)); }

// Takes c where b has a one bit and d elsewhere: b=1, c=0, d=1 gives 1 ^ (1 & 1) = 0, the bit of
// c.
inline V laneF(V b, V c, V d) { return _mm256_xor_si256(d, _mm256_and_si256(b, _mm256_xor_si256(c, d))); }
// andnot inverts its first operand, so the second term is c & ~d.
inline V laneG(V b, V c, V d) { return _mm256_or_si256(_mm256_and_si256(b, d), _mm256_andnot_si256(d, c)); }
inline V laneH(V b, V c, V d) { return _mm256_xor_si256(b, _mm256_xor_si256(c, d)); }
inline V laneI(V b, V c, V d) {
    // XOR with all ones serves as the NOT of d, for which AVX2 has no instruction.
    return _mm256_xor_si256(c, _mm256_or_si256(b, _mm256_xor_si256(d, _mm256_set1_epi32(-1))));
}

#define OVL_MD5_LANE_STEP(round, a, b, c, d, word, t, s) \
    a = add(rotl(add(add(a, add(x[word], k(t))), lane##round(b, c, d)), s), b);

// The eight words at `offset` of each message, one register per word (lane i: message i).
inline void loadWords(V x[8], const std::uint8_t* const data[kMd5Lanes], std::size_t offset) {
    V r[8];
    for (std::size_t lane = 0; lane < kMd5Lanes; ++lane) {
        // Messages may start at any address, hence the unaligned load; 32 bytes are read from
        // each.
        r[lane] = _mm256_loadu_si256(reinterpret_cast<const V*>(data[lane] + offset));
    }
    // An 8 by 8 transpose starts here. Unpacking works within each 128-bit half, so t0 holds word
    // 0 of messages 0 and 1, then word 1 of both, with words 4 and 5 in its upper half.
    const V t0 = _mm256_unpacklo_epi32(r[0], r[1]), t1 = _mm256_unpackhi_epi32(r[0], r[1]);
    const V t2 = _mm256_unpacklo_epi32(r[2], r[3]), t3 = _mm256_unpackhi_epi32(r[2], r[3]);
    const V t4 = _mm256_unpacklo_epi32(r[4], r[5]), t5 = _mm256_unpackhi_epi32(r[4], r[5]);
    const V t6 = _mm256_unpacklo_epi32(r[6], r[7]), t7 = _mm256_unpackhi_epi32(r[6], r[7]);
    // Now u0 holds word 0 of messages 0 to 3 in its lower half and word 4 of the same messages in
    // its upper half.
    const V u0 = _mm256_unpacklo_epi64(t0, t2), u1 = _mm256_unpackhi_epi64(t0, t2);
    const V u2 = _mm256_unpacklo_epi64(t1, t3), u3 = _mm256_unpackhi_epi64(t1, t3);
    const V u4 = _mm256_unpacklo_epi64(t4, t6), u5 = _mm256_unpackhi_epi64(t4, t6);
    const V u6 = _mm256_unpacklo_epi64(t5, t7), u7 = _mm256_unpackhi_epi64(t5, t7);
    // 0x20 joins the lower halves and 0x31 the upper ones: u0 and u4 give word 0 of all eight
    // messages here, and word 4 in x[4].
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
    // Regroups the states into one row per state word, a column per message; the aligned loads and
    // stores need the 32-byte alignment.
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
        // Each call transposes half of a 64-byte block: words 0 to 7, then 8 to 15. No byte swap
        // is needed, as x86 and MD5 are both little-endian.
        loadWords(x, data, block * 64);
        loadWords(x + 8, data, block * 64 + 32);
        const V aa = a, bb = b, cc = c, dd = d;

        OVL_MD5_STEPS(OVL_MD5_LANE_STEP)

        a = add(a, aa);
        b = add(b, bb);
        c = add(c, cc);
        d = add(d, dd);
    }
    _mm256_store_si256(reinterpret_cast<V*>(column[0]), a);
    _mm256_store_si256(reinterpret_cast<V*>(column[1]), b);
    _mm256_store_si256(reinterpret_cast<V*>(column[2]), c);
    _mm256_store_si256(reinterpret_cast<V*>(column[3]), d);
    // Back to one state per message; with zero blocks the values return unchanged.
    for (std::size_t lane = 0; lane < kMd5Lanes; ++lane) {
        for (int i = 0; i < 4; ++i) states[lane][i] = column[i][lane];
    }
}

#undef OVL_MD5_LANE_STEP

}  // namespace ovl::integrity::par2

OVL_CPU_TARGET_END
