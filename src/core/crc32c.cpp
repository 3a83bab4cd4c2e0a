/*
 * Computes CRC-32C either with the processor's instruction or with eight lookup tables built at
 * compile time. The seeded crc32c chooses the path on each call, and the unseeded one wraps it
 * with the initial value and final complement. Both paths must yield the same bare register, since
 * a result from one may seed the other.
 */
#include "core/crc32c.h"

#include <array>
#include <cstring>

#include "platform/cpu_features.h"

namespace ovl::core {
namespace {

constexpr std::uint32_t kPolynomial = 0x82F63B78;

// Slicing by eight: table[k][b] is the CRC of byte b followed by k zero bytes.
constexpr std::array<std::array<std::uint32_t, 256>, 8> makeTables() {
    std::array<std::array<std::uint32_t, 256>, 8> tables{};
    for (std::uint32_t b = 0; b < 256; ++b) {
        std::uint32_t crc = b;
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ ((crc & 1) ? kPolynomial : 0);
        tables[0][b] = crc;
    }
    for (std::size_t k = 1; k < 8; ++k) {
        for (std::uint32_t b = 0; b < 256; ++b) {
            // One more zero byte after b is one more byte step with input 0, so table k follows
            // from table k - 1.
            std::uint32_t previous = tables[k - 1][b];
            tables[k][b] = (previous >> 8) ^ tables[0][previous & 0xFF];
        }
    }
    return tables;
}

constexpr auto kTables = makeTables();

#if defined(__x86_64__) && defined(__GNUC__)
// The processor's own CRC-32C instruction, eight bytes at a time: the same register, several times
// faster than the tables. Compiled for SSE4.2 alone and called only where the processor has it.
__attribute__((target("sse4.2"))) std::uint32_t crc32cByInstruction(std::uint32_t seed, const std::uint8_t* data,
                                                                    std::size_t length) {
    std::uint64_t crc = seed;
    for (; length >= 8; data += 8, length -= 8) {
        // Copying into a word allows data at any alignment. On x86-64 the first byte lands in the
        // lowest bits, which the instruction takes first.
        std::uint64_t word = 0;
        std::memcpy(&word, data, 8);
        crc = __builtin_ia32_crc32di(crc, word);
    }
    // The eight-byte form keeps its 32-bit result in a 64-bit register, so narrowing loses nothing
    // before the last 0 to 7 bytes go in singly.
    auto narrow = static_cast<std::uint32_t>(crc);
    for (; length > 0; ++data, --length) narrow = __builtin_ia32_crc32qi(narrow, *data);
    return narrow;
}
#endif

}  // namespace

std::uint32_t crc32c(std::uint32_t seed, const std::uint8_t* data, std::size_t length) {
#if defined(__x86_64__) && defined(__GNUC__)
    if (platform::cpuFeatures().sse42) return crc32cByInstruction(seed, data, length);
#endif
    return crc32cByTables(seed, data, length);
}

// Empty input gives 0, the complement of the untouched initial value.
std::uint32_t crc32c(const std::uint8_t* data, std::size_t length) { return ~crc32c(0xFFFFFFFF, data, length); }

std::uint32_t crc32cByTables(std::uint32_t seed, const std::uint8_t* data, std::size_t length) {
    std::uint32_t crc = seed;
    while (length >= 8) {
        // The register overlaps only the first four bytes. data[0] has seven bytes after it in the
        // step and so uses table 7, while data[7] has none and uses table 0.
        std::uint32_t low = crc ^ (std::uint32_t(data[0]) | std::uint32_t(data[1]) << 8 | std::uint32_t(data[2]) << 16 |
                                   std::uint32_t(data[3]) << 24);
        crc = kTables[7][low & 0xFF] ^ kTables[6][(low >> 8) & 0xFF] ^ kTables[5][(low >> 16) & 0xFF] ^
              kTables[4][low >> 24] ^ kTables[3][data[4]] ^ kTables[2][data[5]] ^ kTables[1][data[6]] ^
              kTables[0][data[7]];
        data += 8;
        length -= 8;
    }
    while (length-- > 0) crc = (crc >> 8) ^ kTables[0][(crc ^ *data++) & 0xFF];
    return crc;
}

}  // namespace ovl::core
