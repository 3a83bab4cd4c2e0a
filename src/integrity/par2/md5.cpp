#include "integrity/par2/md5.h"

#include <cstring>

#include <algorithm>
#include <limits>

#include "core/byte_order.h"
#include "integrity/par2/md5_lanes.h"
#include "platform/cpu_features.h"

namespace ovl::par2 {
namespace {

inline std::uint32_t rotl(std::uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }

// One step is a += f(b, c, d) + x + t; a = rotl(a, s) + b. Each step's b is the previous step's
// result, so the terms that do not depend on b are added first and each function is written
// with as few operations after b as possible (G as a sum of disjoint bit sets).
#define OVL_MD5_F(a, b, c, d, x, t, s)          \
    a += (x) + (t);                             \
    a += (d) ^ ((b) & ((c) ^ (d)));             \
    a = rotl(a, s) + (b)
#define OVL_MD5_G(a, b, c, d, x, t, s)          \
    a += (x) + (t) + ((c) & ~(d));              \
    a += (b) & (d);                             \
    a = rotl(a, s) + (b)
#define OVL_MD5_H(a, b, c, d, x, t, s)          \
    a += (x) + (t);                             \
    a += (b) ^ ((c) ^ (d));                     \
    a = rotl(a, s) + (b)
#define OVL_MD5_I(a, b, c, d, x, t, s)          \
    a += (x) + (t);                             \
    a += (c) ^ ((b) | ~(d));                    \
    a = rotl(a, s) + (b)

void compress(std::uint32_t state[4], const std::uint8_t* data, std::size_t blocks) {
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (; blocks > 0; --blocks, data += 64) {
        std::uint32_t x[16];
        for (int i = 0; i < 16; ++i) x[i] = loadLe32(data + 4 * i);
        const std::uint32_t aa = a, bb = b, cc = c, dd = d;

        OVL_MD5_F(a, b, c, d, x[0], 0xd76aa478u, 7);
        OVL_MD5_F(d, a, b, c, x[1], 0xe8c7b756u, 12);
        OVL_MD5_F(c, d, a, b, x[2], 0x242070dbu, 17);
        OVL_MD5_F(b, c, d, a, x[3], 0xc1bdceeeu, 22);
        OVL_MD5_F(a, b, c, d, x[4], 0xf57c0fafu, 7);
        OVL_MD5_F(d, a, b, c, x[5], 0x4787c62au, 12);
        OVL_MD5_F(c, d, a, b, x[6], 0xa8304613u, 17);
        OVL_MD5_F(b, c, d, a, x[7], 0xfd469501u, 22);
        OVL_MD5_F(a, b, c, d, x[8], 0x698098d8u, 7);
        OVL_MD5_F(d, a, b, c, x[9], 0x8b44f7afu, 12);
        OVL_MD5_F(c, d, a, b, x[10], 0xffff5bb1u, 17);
        OVL_MD5_F(b, c, d, a, x[11], 0x895cd7beu, 22);
        OVL_MD5_F(a, b, c, d, x[12], 0x6b901122u, 7);
        OVL_MD5_F(d, a, b, c, x[13], 0xfd987193u, 12);
        OVL_MD5_F(c, d, a, b, x[14], 0xa679438eu, 17);
        OVL_MD5_F(b, c, d, a, x[15], 0x49b40821u, 22);

        OVL_MD5_G(a, b, c, d, x[1], 0xf61e2562u, 5);
        OVL_MD5_G(d, a, b, c, x[6], 0xc040b340u, 9);
        OVL_MD5_G(c, d, a, b, x[11], 0x265e5a51u, 14);
        OVL_MD5_G(b, c, d, a, x[0], 0xe9b6c7aau, 20);
        OVL_MD5_G(a, b, c, d, x[5], 0xd62f105du, 5);
        OVL_MD5_G(d, a, b, c, x[10], 0x02441453u, 9);
        OVL_MD5_G(c, d, a, b, x[15], 0xd8a1e681u, 14);
        OVL_MD5_G(b, c, d, a, x[4], 0xe7d3fbc8u, 20);
        OVL_MD5_G(a, b, c, d, x[9], 0x21e1cde6u, 5);
        OVL_MD5_G(d, a, b, c, x[14], 0xc33707d6u, 9);
        OVL_MD5_G(c, d, a, b, x[3], 0xf4d50d87u, 14);
        OVL_MD5_G(b, c, d, a, x[8], 0x455a14edu, 20);
        OVL_MD5_G(a, b, c, d, x[13], 0xa9e3e905u, 5);
        OVL_MD5_G(d, a, b, c, x[2], 0xfcefa3f8u, 9);
        OVL_MD5_G(c, d, a, b, x[7], 0x676f02d9u, 14);
        OVL_MD5_G(b, c, d, a, x[12], 0x8d2a4c8au, 20);

        OVL_MD5_H(a, b, c, d, x[5], 0xfffa3942u, 4);
        OVL_MD5_H(d, a, b, c, x[8], 0x8771f681u, 11);
        OVL_MD5_H(c, d, a, b, x[11], 0x6d9d6122u, 16);
        OVL_MD5_H(b, c, d, a, x[14], 0xfde5380cu, 23);
        OVL_MD5_H(a, b, c, d, x[1], 0xa4beea44u, 4);
        OVL_MD5_H(d, a, b, c, x[4], 0x4bdecfa9u, 11);
        OVL_MD5_H(c, d, a, b, x[7], 0xf6bb4b60u, 16);
        OVL_MD5_H(b, c, d, a, x[10], 0xbebfbc70u, 23);
        OVL_MD5_H(a, b, c, d, x[13], 0x289b7ec6u, 4);
        OVL_MD5_H(d, a, b, c, x[0], 0xeaa127fau, 11);
        OVL_MD5_H(c, d, a, b, x[3], 0xd4ef3085u, 16);
        OVL_MD5_H(b, c, d, a, x[6], 0x04881d05u, 23);
        OVL_MD5_H(a, b, c, d, x[9], 0xd9d4d039u, 4);
        OVL_MD5_H(d, a, b, c, x[12], 0xe6db99e5u, 11);
        OVL_MD5_H(c, d, a, b, x[15], 0x1fa27cf8u, 16);
        OVL_MD5_H(b, c, d, a, x[2], 0xc4ac5665u, 23);

        OVL_MD5_I(a, b, c, d, x[0], 0xf4292244u, 6);
        OVL_MD5_I(d, a, b, c, x[7], 0x432aff97u, 10);
        OVL_MD5_I(c, d, a, b, x[14], 0xab9423a7u, 15);
        OVL_MD5_I(b, c, d, a, x[5], 0xfc93a039u, 21);
        OVL_MD5_I(a, b, c, d, x[12], 0x655b59c3u, 6);
        OVL_MD5_I(d, a, b, c, x[3], 0x8f0ccc92u, 10);
        OVL_MD5_I(c, d, a, b, x[10], 0xffeff47du, 15);
        OVL_MD5_I(b, c, d, a, x[1], 0x85845dd1u, 21);
        OVL_MD5_I(a, b, c, d, x[8], 0x6fa87e4fu, 6);
        OVL_MD5_I(d, a, b, c, x[15], 0xfe2ce6e0u, 10);
        OVL_MD5_I(c, d, a, b, x[6], 0xa3014314u, 15);
        OVL_MD5_I(b, c, d, a, x[13], 0x4e0811a1u, 21);
        OVL_MD5_I(a, b, c, d, x[4], 0xf7537e82u, 6);
        OVL_MD5_I(d, a, b, c, x[11], 0xbd3af235u, 10);
        OVL_MD5_I(c, d, a, b, x[2], 0x2ad7d2bbu, 15);
        OVL_MD5_I(b, c, d, a, x[9], 0xeb86d391u, 21);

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
    if (length == 0) return;
    const auto* p = static_cast<const std::uint8_t*>(bytes);
    bitCount += static_cast<std::uint64_t>(length) * 8u;
    if (blockFill > 0) {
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
    const std::uint64_t bits = bitCount;
    std::uint8_t pad[72] = {0x80};
    const std::size_t padLength = blockFill < 56 ? 56 - blockFill : 120 - blockFill;
    storeLe64(pad + padLength, bits);
    update(pad, padLength + 8);
    Md5Digest digest{};
    for (int i = 0; i < 4; ++i) storeLe32(digest.data() + 4 * i, state[i]);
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
            for (std::size_t i = 0; i < group; ++i) blocks = std::min(blocks, lengths[next + i] / 64);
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
                rest.bitCount = static_cast<std::uint64_t>(blocks) * 512u;
                rest.update(data[next + i] + blocks * 64, lengths[next + i] - blocks * 64);
                digests[next + i] = rest.finish();
            }
            next += group;
        }
    }
    for (; next < count; ++next) digests[next] = md5(data[next], lengths[next]);
}

}  // namespace ovl::par2
