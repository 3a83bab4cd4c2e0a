/*
 * Computes an object's checksum from two running sums over its little-endian words, and verifies
 * it against the stored value.
 */
#include "fs/apfs/apfs_checksum.h"

#include "core/byte_order.h"

namespace ovl::fs::apfs {
namespace {

constexpr std::uint64_t kModulus = 0xFFFFFFFF;
// 1,024 words of at most 2^32 - 1 cannot overflow either 64-bit sum between reductions.
constexpr std::size_t kWordsPerReduction = 1024;
constexpr std::size_t kHeaderMinimum = 32;

}  // namespace

std::uint64_t fletcher64(const std::uint8_t* data, std::size_t size) {
    std::uint64_t sum1 = 0;
    std::uint64_t sum2 = 0;
    std::size_t words = 0;
    for (std::size_t at = 8; at + 4 <= size; at += 4) {
        sum1 += core::loadLe32(data + at);
        sum2 += sum1;
        if (++words == kWordsPerReduction) {
            sum1 %= kModulus;
            sum2 %= kModulus;
            words = 0;
        }
    }
    sum1 %= kModulus;
    sum2 %= kModulus;
    // The check words are picked so that feeding c1 and then c2 into the sums brings both to zero
    // modulo 2^32 - 1. Each lies between 1 and 0xFFFFFFFF, so an all-zero object does not verify.
    const std::uint64_t c1 = kModulus - ((sum1 + sum2) % kModulus);
    const std::uint64_t c2 = kModulus - ((sum1 + c1) % kModulus);
    return (c2 << 32) | c1;
}

bool verifyFletcher64(const std::uint8_t* data, std::size_t size) {
    return size >= kHeaderMinimum && core::loadLe64(data) == fletcher64(data, size);
}

}  // namespace ovl::fs::apfs
