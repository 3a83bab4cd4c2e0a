/*
 * Computes two 16-bit CRCs one byte at a time from 256-entry tables built at compile time. crc16
 * shifts right and picks its entry by the low byte, crc16Ccitt shifts left and picks by the high
 * byte. With zero length both return the seed and never read the data pointer.
 */
#include "core/crc16.h"

#include <array>

namespace ovl::core {
namespace {

constexpr std::uint16_t kPolynomial = 0xA001;

constexpr std::array<std::uint16_t, 256> makeTable() {
    std::array<std::uint16_t, 256> table{};
    for (std::uint32_t b = 0; b < 256; ++b) {
        std::uint32_t crc = b;
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ ((crc & 1) ? kPolynomial : 0);
        table[b] = static_cast<std::uint16_t>(crc);
    }
    return table;
}

constexpr auto kTable = makeTable();

constexpr std::uint16_t kCcittPolynomial = 0x1021;

constexpr std::array<std::uint16_t, 256> makeCcittTable() {
    std::array<std::uint16_t, 256> table{};
    for (std::uint32_t b = 0; b < 256; ++b) {
        // Bits pushed past bit 15 never reach the 0x8000 test again, and the cast drops them: b =
        // 1 is 0x8000 after seven shifts, and the eighth gives 0x11021, stored as 0x1021.
        std::uint32_t crc = b << 8;
        for (int bit = 0; bit < 8; ++bit) crc = (crc << 1) ^ ((crc & 0x8000) ? kCcittPolynomial : 0);
        table[b] = static_cast<std::uint16_t>(crc);
    }
    return table;
}

constexpr auto kCcittTable = makeCcittTable();

}  // namespace

std::uint16_t crc16(std::uint16_t seed, const std::uint8_t* data, std::size_t length) {
    std::uint16_t crc = seed;
    while (length-- > 0) crc = static_cast<std::uint16_t>((crc >> 8) ^ kTable[(crc ^ *data++) & 0xFF]);
    return crc;
}

std::uint16_t crc16Ccitt(std::uint16_t seed, const std::uint8_t* data, std::size_t length) {
    std::uint16_t crc = seed;
    while (length-- > 0) crc = static_cast<std::uint16_t>((crc << 8) ^ kCcittTable[((crc >> 8) ^ *data++) & 0xFF]);
    return crc;
}

}  // namespace ovl::core
