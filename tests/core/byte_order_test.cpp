/*
 * Checks the byte-order helpers against spelled-out bytes first, then checks the loads against
 * what the little-endian store wrote, so the second test relies on the first.
 */
#include "core/byte_order.h"

#include <gtest/gtest.h>

#include <vector>

namespace ovl::core {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(ByteOrder, LittleEndianStoresAndAppendsPutTheLeastSignificantByteFirst) {
    // No expected byte is 0xEE, so a store that wrote too few bytes would show.
    Bytes stored(14, 0xEE);
    storeLe16(stored.data(), 0x0102);
    storeLe32(stored.data() + 2, 0x03040506);
    storeLe64(stored.data() + 6, 0x0708090A0B0C0D0Eull);
    EXPECT_EQ(stored, (Bytes{0x02, 0x01, 0x06, 0x05, 0x04, 0x03, 0x0E, 0x0D, 0x0C, 0x0B, 0x0A, 0x09, 0x08, 0x07}));

    // The leading 0xAA must survive, since appending goes after existing content.
    Bytes appended{0xAA};
    appendLe32(appended, 0x01020304);
    appendLe64(appended, 0xFF00000000000080ull);
    EXPECT_EQ(appended, (Bytes{0xAA, 0x04, 0x03, 0x02, 0x01, 0x80, 0, 0, 0, 0, 0, 0, 0xFF}));
}

TEST(ByteOrder, WhatIsStoredLoadsBackInBothOrders) {
    const std::uint64_t values[] = {
        0, 1, 0x80, 0xFF00, 0x8000000000000001ull, 0xFFFFFFFFFFFFFFFFull, 0x0123456789ABCDEFull};
    for (const std::uint64_t v : values) {
        std::uint8_t le[8];
        storeLe64(le, v);
        EXPECT_EQ(loadLe64(le), v);
        // Narrower loads from the same start give the low bits: 0x89ABCDEF, then 0xCDEF, for the
        // last value.
        EXPECT_EQ(loadLe32(le), static_cast<std::uint32_t>(v));
        EXPECT_EQ(loadLe16(le), static_cast<std::uint16_t>(v));
        std::uint8_t be[8];
        for (int i = 0; i < 8; ++i) be[i] = le[7 - i];
        EXPECT_EQ(loadBe64(be), v);
        // Big-endian order puts the low bytes last, hence the offsets 4 and 6.
        EXPECT_EQ(loadBe32(be + 4), static_cast<std::uint32_t>(v));
        EXPECT_EQ(loadBe16(be + 6), static_cast<std::uint16_t>(v));
    }
}

}  // namespace
}  // namespace ovl::core
