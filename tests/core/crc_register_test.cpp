// The seeded CRC-16 (0xA001) and CRC-32C registers of ext metadata against their bitwise
// definitions, their check values and chaining.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/crc16.h"
#include "core/crc32c.h"

namespace ovl::core {
namespace {

// Leaves out the inversions at both ends, unlike a finished CRC: the caller's seed is the starting
// register and the raw register comes back, so no bytes return the seed itself. The casts are
// needed because 16-bit operands are promoted to int in the arithmetic.
template <typename Register>
Register bitwise(Register seed, Register polynomial, const std::vector<std::uint8_t>& data) {
    Register crc = seed;
    for (std::uint8_t b : data) {
        crc = static_cast<Register>(crc ^ b);
        for (int i = 0; i < 8; ++i) crc = static_cast<Register>((crc & 1u) ? (crc >> 1) ^ polynomial : crc >> 1);
    }
    return crc;
}

TEST(CrcRegister, CheckValuesAndTheBitwiseDefinition) {
    const std::uint8_t abc[] = {'a', 'b', 'c'};
    // With an explicit seed the result is the raw register, the complement of the usual CRC-32C of
    // "abc": ~0xC9B4C048 is 0x364B3FB7.
    EXPECT_EQ(crc32c(0xFFFFFFFFu, abc, 3), 0xC9B4C048u);
    EXPECT_EQ(crc16(0xFFFF, abc, 3), 0x5749);
    const std::string check = "123456789";
    EXPECT_EQ(crc32c(reinterpret_cast<const std::uint8_t*>(check.data()), check.size()), 0xE3069283u);
    std::mt19937 rng(5);
    for (std::size_t size : {0u, 1u, 7u, 8u, 9u, 63u, 4096u, 4099u}) {
        std::vector<std::uint8_t> data(size);
        for (auto& b : data) b = static_cast<std::uint8_t>(rng());
        // Random seeds stand for a register in mid-stream, so an implementation that is right just
        // for the all-ones start fails here. Size 0 must return the seed unchanged.
        const auto seed32 = static_cast<std::uint32_t>(rng());
        const auto seed16 = static_cast<std::uint16_t>(rng());
        EXPECT_EQ(crc32c(seed32, data.data(), size), bitwise<std::uint32_t>(seed32, 0x82F63B78u, data)) << size;
        // The tables give the same register as the instruction crc32c uses where there is one.
        EXPECT_EQ(crc32cByTables(seed32, data.data(), size), bitwise<std::uint32_t>(seed32, 0x82F63B78u, data)) << size;
        EXPECT_EQ(crc16(seed16, data.data(), size), bitwise<std::uint16_t>(seed16, 0xA001, data)) << size;
    }
}

// The unreflected CCITT register: the known check value, and a bit-by-bit model on random data.
TEST(CrcRegister, CcittMatchesTheCheckValueAndABitwiseModel) {
    const std::string check = "123456789";
    EXPECT_EQ(crc16Ccitt(0, reinterpret_cast<const std::uint8_t*>(check.data()), check.size()), 0x31C3);
    std::mt19937 rng(7);
    for (std::size_t size : {0u, 1u, 9u, 4099u}) {
        std::vector<std::uint8_t> data(size);
        for (auto& b : data) b = static_cast<std::uint8_t>(rng());
        std::uint16_t model = 0;
        for (std::uint8_t byte : data) {
            // Here the byte enters at the top and the register shifts left, with bit 15 deciding
            // about the polynomial. From zero, byte 0x01 makes 0x0100, seven shifts bring it to
            // 0x8000, and the eighth gives 0x10000 ^ 0x1021, which the cast cuts to 0x1021.
            model ^= static_cast<std::uint16_t>(byte << 8);
            for (int bit = 0; bit < 8; ++bit)
                model = static_cast<std::uint16_t>((model & 0x8000) ? (model << 1) ^ 0x1021 : model << 1);
        }
        EXPECT_EQ(crc16Ccitt(0, data.data(), size), model) << size;
    }
}

TEST(CrcRegister, ResultsChainAsSeeds) {
    std::vector<std::uint8_t> data(1000);
    std::mt19937 rng(3);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    const std::uint32_t whole32 = crc32c(0xFFFFFFFFu, data.data(), data.size());
    const std::uint16_t whole16 = crc16(0xFFFF, data.data(), data.size());
    for (std::size_t cut : {0u, 1u, 5u, 8u, 333u, 1000u}) {
        // The raw result serves directly as the next seed, with no inversion between the pieces.
        // An empty piece at either end, from cuts 0 and 1000, must change nothing.
        EXPECT_EQ(crc32c(crc32c(0xFFFFFFFFu, data.data(), cut), data.data() + cut, data.size() - cut), whole32);
        EXPECT_EQ(crc16(crc16(0xFFFF, data.data(), cut), data.data() + cut, data.size() - cut), whole16);
    }
    // The form without a seed starts at all ones and inverts its result, so that result would have
    // to be inverted back before it could continue a chain.
    EXPECT_EQ(crc32c(data.data(), data.size()), ~whole32);
}

}  // namespace
}  // namespace ovl::core
