/*
 * Pins the scalar field arithmetic that PAR2 rests on: the power and logarithm tables, the
 * products, powers and inverses, and the constants given to input slices. Known values fix the
 * polynomial, and full sweeps check that the tables agree with each other.
 */
#include <gtest/gtest.h>

#include <set>

#include "base/tool_error.h"
#include "integrity/par2/gf16.h"

namespace ovl::integrity::par2 {
namespace {

TEST(Gf16Tables, HoldThePowersOfTwoModuloThePolynomial) {
    const Gf16Tables& t = gf16Tables();
    // Two full cycles of 65535 powers, so the sum of two logarithms, at most 131068, is a valid
    // index without a modulo.
    ASSERT_EQ(t.exp.size(), 131070u);
    ASSERT_EQ(t.log.size(), 65536u);
    EXPECT_EQ(t.exp[0], 1);
    EXPECT_EQ(t.exp[1], 2);
    EXPECT_EQ(t.exp[15], 0x8000);
    EXPECT_EQ(t.exp[16], 0x100B);
    EXPECT_EQ(t.log[1], 0);
    EXPECT_EQ(t.log[2], 1);
    for (std::uint32_t i = 0; i < 65535; ++i) {
        ASSERT_EQ(t.exp[65535 + i], t.exp[i]);
        ASSERT_EQ(t.log[t.exp[i]], i);
    }
    EXPECT_EQ(gf16Multiply(2, t.exp[65534]), 1);
}

TEST(Gf16Arithmetic, ProductsPowersAndInverses) {
    EXPECT_EQ(gf16Multiply(0, 1234), 0);
    EXPECT_EQ(gf16Multiply(1234, 0), 0);
    EXPECT_EQ(gf16Multiply(1, 1234), 1234);
    // Doubling 0x8000 gives 0x10000, and XOR with 0x1100B leaves 0x100B.
    EXPECT_EQ(gf16Multiply(0x8000, 2), 0x100B);  // the reduction step
    EXPECT_EQ(gf16Power(0, 5), 0);
    EXPECT_EQ(gf16Power(7, 0), 1);
    EXPECT_EQ(gf16Power(2, 16), 0x100B);
    std::uint16_t p = 1;
    for (int e = 0; e < 10; ++e) {
        EXPECT_EQ(gf16Power(0x1234, static_cast<std::uint64_t>(e)), p);
        p = gf16Multiply(p, 0x1234);
    }
    for (std::uint32_t a : {1u, 2u, 3u, 0x100Bu, 0xFFFFu}) {
        EXPECT_EQ(gf16Multiply(static_cast<std::uint16_t>(a), gf16Inverse(static_cast<std::uint16_t>(a))), 1) << a;
    }
}

TEST(Par2Constants, AreThePowersOfTwoWithUsableExponents) {
    const auto constants = buildPar2Constants();
    ASSERT_EQ(constants.size(), 32768u);
    // Exponents sharing a factor with 65535 (3, 5, 17 or 257) are passed over: 1, 2, 4, 7, 8, 11,
    // 13 and 14 remain.
    const std::uint16_t first[8] = {2, 4, 16, 128, 256, 2048, 8192, 16384};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(constants[static_cast<std::size_t>(i)], first[i]) << i;
    EXPECT_EQ(par2Constant(0), 2);
    EXPECT_EQ(par2Constant(5), 2048);
    EXPECT_EQ(par2Constant(32767), gf16Tables().exp[65534]);
    EXPECT_EQ(std::set<std::uint16_t>(constants.begin(), constants.end()).size(), 32768u);
    try {
        par2Constant(32768);
        FAIL();
    } catch (const ToolError& e) {
        EXPECT_STREQ(e.what(), "PAR2 supports at most 32768 slices; asked for constant 32768");
    }
}

}  // namespace
}  // namespace ovl::integrity::par2
