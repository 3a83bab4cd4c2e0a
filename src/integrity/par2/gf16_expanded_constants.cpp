// The forms a field constant takes for the region kernels, and the process-wide tables of every
// constant in each form that the batch kernels read.
#include <cstring>
#include <memory>

#include "integrity/par2/gf16.h"
#include "integrity/par2/gf16_backend.h"
#include "integrity/par2/gf16_kernels.h"

namespace ovl::integrity::par2 {
namespace {

std::uint16_t doubled(std::uint16_t v) {
    const auto shifted = static_cast<std::uint16_t>(v << 1);
    return (v & 0x8000u) != 0 ? static_cast<std::uint16_t>(shifted ^ (kGf16Polynomial & 0xFFFFu)) : shifted;
}

// Every constant in one form, indexed by the constant itself; `size` bytes each.
std::unique_ptr<std::uint8_t[]> tableOfEvery(std::size_t size,
                                             void (*derive)(std::uint16_t, const std::uint8_t*, std::uint8_t*)) {
    auto t = std::make_unique<std::uint8_t[]>(65536 * size);
    const auto reduction = buildNibbleReductionTable(kGf16Polynomial);
    for (std::uint32_t c = 0; c < 65536; ++c)
        derive(static_cast<std::uint16_t>(c), reduction->data(), t.get() + c * size);
    return t;
}

}  // namespace

void gf16DerivePlainConstant(std::uint16_t c, const std::uint8_t*, std::uint8_t* out) {
    std::memcpy(out, &c, sizeof c);
}

void gf16DeriveNibbleTables(std::uint16_t c, const std::uint8_t* reductionTable, std::uint8_t* out) {
    // T0[n] = c × n from c, 2c, 4c, 8c; T(k+1)[n] = Tk[n] × 16: shift left by 4 and fold the nibble
    // pushed out at the top back in (× 16 into the high byte, its reduction entry into the low).
    std::uint16_t t[16];
    const std::uint16_t c1 = doubled(c), c2 = doubled(c1), c3 = doubled(c2);
    const std::uint16_t basis[4] = {c, c1, c2, c3};
    t[0] = 0;
    for (unsigned n = 1; n < 16; ++n) {
        unsigned bit = 0;
        while (((n >> bit) & 1u) == 0) ++bit;
        t[n] = static_cast<std::uint16_t>(t[n & (n - 1)] ^ basis[bit]);
    }
    for (unsigned k = 0; k < 4; ++k) {
        for (unsigned n = 0; n < 16; ++n) {
            out[k * 32 + n] = static_cast<std::uint8_t>(t[n] & 0xFFu);
            out[k * 32 + 16 + n] = static_cast<std::uint8_t>(t[n] >> 8);
        }
        if (k == 3) break;
        for (unsigned n = 0; n < 16; ++n) {
            const unsigned top = t[n] >> 12;
            t[n] = static_cast<std::uint16_t>(((t[n] << 4) & 0xFFFFu) ^ (top << 12) ^ reductionTable[top]);
        }
    }
}

void gf16DeriveAffineMatrices(std::uint16_t c, const std::uint8_t*, std::uint8_t* out) {
    // v[b] = c × x^b is the product's image of source bit b. Row i of a matrix (byte 7 - i of
    // its qword) collects the source bits that feed product bit i.
    std::uint16_t v[16];
    v[0] = c;
    for (unsigned b = 1; b < 16; ++b) v[b] = doubled(v[b - 1]);
    // Matrices: low from low, low from high, high from low, high from high.
    for (unsigned m = 0; m < 4; ++m) {
        const unsigned sourceBase = (m % 2) * 8;  // source low byte (bits 0-7) or high byte (8-15)
        const unsigned productShift = (m / 2) * 8;
        for (unsigned i = 0; i < 8; ++i) {
            std::uint8_t row = 0;
            for (unsigned b = 0; b < 8; ++b) {
                if (((v[sourceBase + b] >> (productShift + i)) & 1u) != 0)
                    row = static_cast<std::uint8_t>(row | (1u << b));
            }
            out[m * 8 + (7 - i)] = row;
        }
    }
}

const std::uint8_t* gf16PlainConstant(std::uint16_t c) {
    static const auto table = tableOfEvery(kGf16PlainConstantSize, gf16DerivePlainConstant);
    return table.get() + static_cast<std::size_t>(c) * kGf16PlainConstantSize;
}

const std::uint8_t* gf16NibbleTables(std::uint16_t c) {
    static const auto table = tableOfEvery(kGf16NibbleTablesSize, gf16DeriveNibbleTables);
    return table.get() + static_cast<std::size_t>(c) * kGf16NibbleTablesSize;
}

const std::uint8_t* gf16AffineMatrices(std::uint16_t c) {
    static const auto table = tableOfEvery(kGf16AffineMatricesSize, gf16DeriveAffineMatrices);
    return table.get() + static_cast<std::size_t>(c) * kGf16AffineMatricesSize;
}

std::optional<std::array<std::uint8_t, 16>> buildNibbleReductionTable(std::uint32_t polynomial) {
    if ((polynomial | 0x1Fu) != 0x1101Fu) return std::nullopt;
    std::array<std::uint8_t, 16> table{};
    for (std::uint32_t n = 0; n < 16; ++n) {
        std::uint32_t product = 0;
        for (std::uint32_t bit = 0; bit < 4; ++bit) {
            if (((n >> bit) & 1u) != 0) product ^= polynomial << bit;
        }
        table[n] = static_cast<std::uint8_t>(product & 0xFFu);
    }
    return table;
}

}  // namespace ovl::integrity::par2
