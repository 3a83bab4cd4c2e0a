#include "core/crc32.h"

#include <array>

namespace ovl::core {
namespace {

// Eight tables for slice-by-8: table 0 is the classic byte table of the reflected polynomial;
// table k folds a byte that stands k positions further from the register's end.
using CrcTables = std::array<std::array<std::uint32_t, 256>, 8>;

constexpr CrcTables makeTables() {
    CrcTables t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
        std::uint32_t c = n;
        for (int bit = 0; bit < 8; ++bit) c = (c & 1u) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[0][n] = c;
    }
    for (std::size_t k = 1; k < 8; ++k) {
        for (std::size_t n = 0; n < 256; ++n) t[k][n] = t[0][t[k - 1][n] & 0xFFu] ^ (t[k - 1][n] >> 8);
    }
    return t;
}

constexpr CrcTables kTables = makeTables();

}  // namespace

std::uint32_t crc32Update(const void* bytes, std::size_t length, std::uint32_t previous) {
    const auto* p = static_cast<const std::uint8_t*>(bytes);
    std::uint32_t crc = ~previous;
    while (length >= 8) {
        const std::uint32_t lo =
            crc ^ (static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                   (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24));
        crc = kTables[7][lo & 0xFFu] ^ kTables[6][(lo >> 8) & 0xFFu] ^ kTables[5][(lo >> 16) & 0xFFu] ^
              kTables[4][lo >> 24] ^ kTables[3][p[4]] ^ kTables[2][p[5]] ^ kTables[1][p[6]] ^ kTables[0][p[7]];
        p += 8;
        length -= 8;
    }
    for (; length > 0; --length, ++p) crc = kTables[0][(crc ^ *p) & 0xFFu] ^ (crc >> 8);
    return ~crc;
}

}  // namespace ovl::core
