/*
 * Turns field products, powers and inverses into arithmetic on exponents of 2 modulo 65535, using
 * one pair of log and exp tables built on first use. The slice constants are drawn from the same
 * tables and cached separately.
 */
#include "integrity/par2/gf16.h"

#include <string>

#include "base/tool_error.h"

namespace ovl::integrity::par2 {
namespace {

Gf16Tables buildTables() {
    Gf16Tables t;
    t.exp.assign(2 * kGf16Order, 0);
    t.log.assign(65536, 0);
    std::uint32_t a = 1;
    for (std::uint32_t i = 0; i < kGf16Order; ++i) {
        t.exp[i] = static_cast<std::uint16_t>(a);
        t.log[a] = static_cast<std::uint16_t>(i);
        a <<= 1;
        // A set bit 16 is folded back into 16 bits: 0x8000 doubles to 0x10000, and the XOR leaves
        // 0x100B.
        if ((a & 0x10000u) != 0) a ^= kGf16Polynomial;
    }
    // Two logs add up to at most 131068, so the second copy lets gf16Multiply index without a
    // modulo.
    for (std::uint32_t i = 0; i < kGf16Order; ++i) t.exp[kGf16Order + i] = t.exp[i];
    return t;
}

}  // namespace

const Gf16Tables& gf16Tables() {
    static const Gf16Tables tables = buildTables();
    return tables;
}

std::uint16_t gf16Multiply(std::uint16_t a, std::uint16_t b) {
    if (a == 0 || b == 0) return 0;
    const Gf16Tables& t = gf16Tables();
    return t.exp[static_cast<std::uint32_t>(t.log[a]) + t.log[b]];
}

std::uint16_t gf16Power(std::uint16_t a, std::uint64_t e) {
    if (a == 0) return 0;
    const Gf16Tables& t = gf16Tables();
    // Exponents repeat every 65535, so reducing e first changes nothing and keeps the product from
    // overflowing.
    return t.exp[(static_cast<std::uint64_t>(t.log[a]) * (e % kGf16Order)) % kGf16Order];
}

std::uint16_t gf16Inverse(std::uint16_t p) {
    const Gf16Tables& t = gf16Tables();
    // For p = 2 this reads exp[65534], and 2 × 2^65534 = 2^65535 = 1. The modulo maps p = 1, whose
    // log is 0, back to index 0.
    return t.exp[(kGf16Order - t.log[p]) % kGf16Order];
}

std::vector<std::uint16_t> buildPar2Constants() {
    const Gf16Tables& t = gf16Tables();
    std::vector<std::uint16_t> constants;
    constants.reserve(kPar2MaxSlices);
    for (std::uint32_t n = 1; constants.size() < kPar2MaxSlices; ++n) {
        // 65535 = 3 × 5 × 17 × 257, so the n that remain share no factor with the group order and
        // each 2^n generates the whole group. Exactly 2 × 4 × 16 × 256 = 32768 such n lie below
        // 65535, so no constant repeats. The first n are 1, 2, 4, 7 and 8.
        if (n % 3 == 0 || n % 5 == 0 || n % 17 == 0 || n % 257 == 0) continue;
        constants.push_back(t.exp[(n * static_cast<std::uint32_t>(t.log[2])) % kGf16Order]);
    }
    return constants;
}

std::uint16_t par2Constant(std::uint32_t index) {
    static const std::vector<std::uint16_t> constants = buildPar2Constants();
    if (index >= kPar2MaxSlices) {
        throw ToolError("PAR2 supports at most " + std::to_string(kPar2MaxSlices) + " slices; asked for constant " +
                        std::to_string(index));
    }
    return constants[index];
}

}  // namespace ovl::integrity::par2
