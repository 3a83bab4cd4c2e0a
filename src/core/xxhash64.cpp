/*
 * Computes a 64-bit hash of a buffer in one pass: four lanes take 32-byte stripes, the lanes are
 * folded into one value, and the remaining bytes go in by eights, then a four, then singly. The
 * arithmetic is unsigned and wraps modulo 2^64, and the result depends on that wrapping.
 */
#include "core/xxhash64.h"

#include "core/byte_order.h"

namespace ovl::core {
namespace {

constexpr std::uint64_t kPrime1 = 0x9E3779B185EBCA87ull;
constexpr std::uint64_t kPrime2 = 0xC2B2AE3D27D4EB4Full;
constexpr std::uint64_t kPrime3 = 0x165667B19E3779F9ull;
constexpr std::uint64_t kPrime4 = 0x85EBCA77C2B2AE63ull;
constexpr std::uint64_t kPrime5 = 0x27D4EB2F165667C5ull;

// `r` must lie in 1 to 63: with 0 the right shift would be by 64, which is undefined.
constexpr std::uint64_t rotl(std::uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

constexpr std::uint64_t round(std::uint64_t accumulator, std::uint64_t input) {
    accumulator += input * kPrime2;
    return rotl(accumulator, 31) * kPrime1;
}

constexpr std::uint64_t mergeRound(std::uint64_t accumulator, std::uint64_t value) {
    accumulator ^= round(0, value);
    return accumulator * kPrime1 + kPrime4;
}

}  // namespace

std::uint64_t xxh64(const std::uint8_t* data, std::size_t length, std::uint64_t seed) {
    const std::uint8_t* p = data;
    const std::uint8_t* const end = data + length;
    std::uint64_t h;
    // A length of 45 takes one stripe here, then one 8-byte step, one 4-byte step and one single
    // byte.
    if (length >= 32) {
        std::uint64_t v1 = seed + kPrime1 + kPrime2;
        std::uint64_t v2 = seed + kPrime2;
        std::uint64_t v3 = seed;
        std::uint64_t v4 = seed - kPrime1;
        while (end - p >= 32) {
            v1 = round(v1, loadLe64(p));
            v2 = round(v2, loadLe64(p + 8));
            v3 = round(v3, loadLe64(p + 16));
            v4 = round(v4, loadLe64(p + 24));
            p += 32;
        }
        // Each lane gets its own rotation, so swapping two lanes changes the sum.
        h = rotl(v1, 1) + rotl(v2, 7) + rotl(v3, 12) + rotl(v4, 18);
        h = mergeRound(h, v1);
        h = mergeRound(h, v2);
        h = mergeRound(h, v3);
        h = mergeRound(h, v4);
    } else {
        h = seed + kPrime5;
    }
    h += static_cast<std::uint64_t>(length);
    while (end - p >= 8) {
        h ^= round(0, loadLe64(p));
        h = rotl(h, 27) * kPrime1 + kPrime4;
        p += 8;
    }
    if (end - p >= 4) {
        h ^= std::uint64_t{loadLe32(p)} * kPrime1;
        h = rotl(h, 23) * kPrime2 + kPrime3;
        p += 4;
    }
    while (p < end) {
        h ^= *p * kPrime5;
        h = rotl(h, 11) * kPrime1;
        ++p;
    }
    // The shifts carry high bits down and the multiplications carry low bits up, so late input
    // bytes reach the whole result.
    h ^= h >> 33;
    h *= kPrime2;
    h ^= h >> 29;
    h *= kPrime3;
    h ^= h >> 32;
    return h;
}

}  // namespace ovl::core
