// The table-driven CRC-32 (PAR2 slices, GPT headers and entry arrays) against its bitwise
// definition.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/crc32.h"

namespace ovl::core {
namespace {

// Feeds the bits in lowest first and shifts right, so the polynomial stands in its reflected form.
// The register starts at all ones and is inverted at the end, which is why empty input gives 0.
std::uint32_t bitwiseCrc(const std::vector<std::uint8_t>& data) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::uint8_t b : data) {
        crc ^= b;
        for (int i = 0; i < 8; ++i) crc = (crc & 1u) ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
    }
    return ~crc;
}

TEST(Crc32, MatchesTheCheckValueAndTheBitwiseDefinition) {
    const std::string check = "123456789";
    EXPECT_EQ(crc32Update(check.data(), check.size(), 0), 0xCBF43926u);
    EXPECT_EQ(crc32Update(nullptr, 0, 0), 0u);
    std::mt19937 rng(11);
    for (std::size_t size : {1u, 7u, 8u, 9u, 63u, 4096u, 4099u}) {
        std::vector<std::uint8_t> data(size);
        for (auto& b : data) b = static_cast<std::uint8_t>(rng());
        EXPECT_EQ(crc32Update(data.data(), data.size(), 0), bitwiseCrc(data)) << size;
    }
}

TEST(Crc32, ContinuesAcrossPieces) {
    std::vector<std::uint8_t> data(1000);
    std::mt19937 rng(3);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    const std::uint32_t whole = crc32Update(data.data(), data.size(), 0);
    // The finished CRC of the first piece goes back in as the seed, so crc32Update has to undo the
    // final inversion itself. Cuts at 0 and 1000 leave one piece empty, and an empty piece must
    // hand the running value through.
    for (std::size_t cut : {0u, 1u, 5u, 8u, 333u, 999u, 1000u}) {
        const std::uint32_t first = crc32Update(data.data(), cut, 0);
        EXPECT_EQ(crc32Update(data.data() + cut, data.size() - cut, first), whole) << cut;
    }
}

}  // namespace
}  // namespace ovl::core
