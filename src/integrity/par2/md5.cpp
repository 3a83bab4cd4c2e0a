/*
 * Hashes bytes with MD5, either incrementally, in one call, or over many runs together. Input
 * passes through update, which first completes a partly filled block, then compresses whole blocks
 * straight from the caller's memory and keeps the remainder for the next call; finish feeds the
 * padding through the same path. Where AVX2 is present, md5Many advances groups of runs in
 * parallel over their shared whole blocks, then loads each resulting state into an ordinary Md5
 * that hashes the rest.
 */
#include "integrity/par2/md5.h"

#include <cstring>

#include <algorithm>
#include <limits>

#include "core/byte_order.h"
#include "integrity/par2/md5_lanes.h"
#include "integrity/par2/md5_steps.h"
#include "platform/cpu_features.h"

namespace ovl::integrity::par2 {
namespace {

// s must lie in 1..31, because shifting a 32-bit value by 32 is undefined.
inline std::uint32_t rotl(std::uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }

// One step is a += f(b, c, d) + x + t; a = rotl(a, s) + b. Each step's b is the previous step's
// result, so the terms that do not depend on b are added first and each function is written
// with as few operations after b as possible (G as a sum of disjoint bit sets).
#define OVL_MD5_F(a, b, c, d, x, t, s) \
    a += (x) + (t);                    \
    a += (d) ^ ((b) & ((c) ^ (d)));    \
    a = rotl(a, s) + (b)
#define OVL_MD5_G(a, b, c, d, x, t, s) \
    a += (x) + (t) + ((c) & ~(d));     \
    a += (b) & (d);                    \
    a = rotl(a, s) + (b)
#define OVL_MD5_H(a, b, c, d, x, t, s) \
    a += (x) + (t);                    \
    a += (b) ^ ((c) ^ (d));            \
    a = rotl(a, s) + (b)
#define OVL_MD5_I(a, b, c, d, x, t, s) \
    a += (x) + (t);                    \
    a += (c) ^ ((b) | ~(d));           \
    a = rotl(a, s) + (b)

void compress(std::uint32_t state[4], const std::uint8_t* data, std::size_t blocks) {
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (; blocks > 0; --blocks, data += 64) {
        std::uint32_t x[16];
        for (int i = 0; i < 16; ++i) x[i] = core::loadLe32(data + 4 * i);
        // Saved because the state after a block is the sum of its input state and the output of
        // the steps.
        const std::uint32_t aa = a, bb = b, cc = c, dd = d;

#define OVL_MD5_STEP(round, a, b, c, d, word, t, s) OVL_MD5_##round(a, b, c, d, x[word], t, s);
        OVL_MD5_STEPS(OVL_MD5_STEP)
#undef OVL_MD5_STEP

        a += aa;
        b += bb;
        c += cc;
        d += dd;
    }
    state[0] = a;
    state[1] = b;
    state[2] = c;
    state[3] = d;
}

#undef OVL_MD5_F
#undef OVL_MD5_G
#undef OVL_MD5_H
#undef OVL_MD5_I

}  // namespace

void Md5::update(const void* bytes, std::size_t length) {
    // Also keeps a null pointer with length 0 away from memcpy.
    if (length == 0) return;
    const auto* p = static_cast<const std::uint8_t*>(bytes);
    bitCount += static_cast<std::uint64_t>(length) * 8u;
    if (blockFill > 0) {
        // With 60 bytes held and 10 arriving, take is 4: the block is compressed and 6 bytes
        // remain.
        const std::size_t take = length < 64 - blockFill ? length : 64 - blockFill;
        std::memcpy(block + blockFill, p, take);
        blockFill += take;
        p += take;
        length -= take;
        if (blockFill < 64) return;
        compress(state, block, 1);
        blockFill = 0;
    }
    const std::size_t whole = length / 64;
    if (whole > 0) {
        compress(state, p, whole);
        p += whole * 64;
        length -= whole * 64;
    }
    if (length > 0) {
        std::memcpy(block, p, length);
        blockFill = length;
    }
}

Md5Digest Md5::finish() {
    // Read before the padding goes through update, which adds to bitCount.
    const std::uint64_t bits = bitCount;
    // The longest padding is 64 bytes, at blockFill 56, plus 8 for the bit count.
    std::uint8_t pad[72] = {0x80};
    // blockFill 3 gives 53 and the message ends at 64; blockFill 60 leaves no room for the bit
    // count, so it gives 60 and the message ends at 128.
    const std::size_t padLength = blockFill < 56 ? 56 - blockFill : 120 - blockFill;
    core::storeLe64(pad + padLength, bits);
    update(pad, padLength + 8);
    Md5Digest digest{};
    for (int i = 0; i < 4; ++i) core::storeLe32(digest.data() + 4 * i, state[i]);
    return digest;
}

Md5Digest md5(const void* bytes, std::size_t length) {
    Md5 m;
    m.update(bytes, length);
    return m.finish();
}

void md5Many(const std::uint8_t* const* data, const std::size_t* lengths, std::size_t count, Md5Digest* digests) {
    std::size_t next = 0;
    // Two runs in the lanes already cost less than two one after the other.
    if (platform::cpuFeatures().avx2) {
        while (count - next >= 2) {
            const std::size_t group = std::min(kMd5Lanes, count - next);
            std::size_t blocks = std::numeric_limits<std::size_t>::max();
            // Lengths 200 and 130 hold 3 and 2 whole blocks, so both advance by 2 in the lanes.
            for (std::size_t i = 0; i < group; ++i) blocks = std::min(blocks, lengths[next + i] / 64);
            // A run under 64 bytes ends the parallel loop: this group and all later runs are
            // hashed singly below.
            if (blocks == 0) break;
            const std::uint8_t* lanes[kMd5Lanes];
            std::uint32_t states[kMd5Lanes][4];
            const Md5 fresh;
            for (std::size_t lane = 0; lane < kMd5Lanes; ++lane) {
                lanes[lane] = data[next + (lane < group ? lane : 0)];  // idle lanes repeat the first run
                std::copy(fresh.state, fresh.state + 4, states[lane]);
            }
            md5CompressLanesAvx2(states, lanes, blocks);
            for (std::size_t i = 0; i < group; ++i) {
                Md5 rest;
                std::copy(states[i], states[i] + 4, rest.state);
                // finish writes this count into the padding, so it must include the blocks already
                // done in the lanes.
                rest.bitCount = static_cast<std::uint64_t>(blocks) * 512u;
                rest.update(data[next + i] + blocks * 64, lengths[next + i] - blocks * 64);
                digests[next + i] = rest.finish();
            }
            next += group;
        }
    }
    for (; next < count; ++next) digests[next] = md5(data[next], lengths[next]);
}

}  // namespace ovl::integrity::par2
