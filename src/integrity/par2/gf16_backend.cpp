#include "integrity/par2/gf16_backend.h"

#include <cstring>
#include <memory>

#include "base/tool_error.h"
#include "integrity/par2/gf16.h"
#include "integrity/par2/gf16_kernels.h"
#include "platform/cpu_features.h"

namespace ovl::par2 {
namespace {

std::uint16_t doubled(std::uint16_t v) {
    const auto shifted = static_cast<std::uint16_t>(v << 1);
    return (v & 0x8000u) != 0 ? static_cast<std::uint16_t>(shifted ^ (kGf16Polynomial & 0xFFFFu)) : shifted;
}

// Process-wide expanded forms of every constant, indexed by the constant itself.
struct ExpandedTables {
    std::unique_ptr<std::uint8_t[]> nibble;  // 65536 × 128 bytes
    std::unique_ptr<std::uint8_t[]> affine;  // 65536 × 32 bytes
    std::unique_ptr<std::uint16_t[]> plain;  // 65536 values: the scalar form is the constant itself
};

const std::uint8_t* nibbleTable(std::uint16_t c) {
    static const std::unique_ptr<std::uint8_t[]> table = [] {
        auto t = std::make_unique<std::uint8_t[]>(65536 * kGf16NibbleTablesSize);
        const auto reduction = buildNibbleReductionTable(kGf16Polynomial);
        for (std::uint32_t c2 = 0; c2 < 65536; ++c2) {
            gf16DeriveNibbleTables(static_cast<std::uint16_t>(c2), reduction->data(), t.get() + c2 * kGf16NibbleTablesSize);
        }
        return t;
    }();
    return table.get() + static_cast<std::size_t>(c) * kGf16NibbleTablesSize;
}

const std::uint8_t* affineTable(std::uint16_t c) {
    static const std::unique_ptr<std::uint8_t[]> table = [] {
        auto t = std::make_unique<std::uint8_t[]>(65536 * kGf16AffineMatricesSize);
        for (std::uint32_t c2 = 0; c2 < 65536; ++c2) {
            gf16DeriveAffineMatrices(static_cast<std::uint16_t>(c2), t.get() + c2 * kGf16AffineMatricesSize);
        }
        return t;
    }();
    return table.get() + static_cast<std::size_t>(c) * kGf16AffineMatricesSize;
}

const std::uint8_t* plainTable(std::uint16_t c) {
    static const std::unique_ptr<std::uint16_t[]> table = [] {
        auto t = std::make_unique<std::uint16_t[]>(65536);
        for (std::uint32_t c2 = 0; c2 < 65536; ++c2) t[c2] = static_cast<std::uint16_t>(c2);
        return t;
    }();
    return reinterpret_cast<const std::uint8_t*>(table.get() + c);
}

void prepareScalar(std::uint8_t* destination, const std::uint8_t* source, std::uint64_t length) {
    if (destination != source && length > 0) std::memmove(destination, source, static_cast<std::size_t>(length));
    if (length % 2 != 0) destination[length] = 0;
}

std::uint16_t loadWord(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

}  // namespace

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

void gf16DeriveAffineMatrices(std::uint16_t c, std::uint8_t* out) {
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
                if (((v[sourceBase + b] >> (productShift + i)) & 1u) != 0) row = static_cast<std::uint8_t>(row | (1u << b));
            }
            out[m * 8 + (7 - i)] = row;
        }
    }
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

void gf16MultiplyScalar(std::uint8_t* destination, const std::uint8_t* source, std::uint64_t length,
                        std::uint16_t c, bool accumulate) {
    const Gf16Tables& t = gf16Tables();
    const std::uint32_t logC = t.log[c];
    for (std::uint64_t x = 0; x + 1 < length; x += 2) {
        const std::uint16_t word = loadWord(source + x);
        std::uint16_t p = (word == 0 || c == 0) ? 0 : t.exp[static_cast<std::uint32_t>(t.log[word]) + logC];
        if (accumulate) p = static_cast<std::uint16_t>(p ^ loadWord(destination + x));
        destination[x] = static_cast<std::uint8_t>(p & 0xFFu);
        destination[x + 1] = static_cast<std::uint8_t>(p >> 8);
    }
}

std::string gf16BackendName(int kind) {
    switch (kind) {
        case kGf16Scalar: return "scalar";
        case kGf16Ssse3: return "ssse3";
        case kGf16Avx2: return "avx2";
        case kGf16Avx512: return "avx512";
        case kGf16Gfni: return "gfni";
        default: return "unknown";
    }
}

bool gf16BackendSupported(int kind) {
    const platform::CpuFeatures& cpu = platform::cpuFeatures();
    switch (kind) {
        case kGf16Scalar: return true;
        case kGf16Ssse3: return cpu.ssse3;
        case kGf16Avx2: return cpu.avx2;
        case kGf16Avx512: return cpu.avx512bw;
        case kGf16Gfni: return cpu.gfni;
        default: return false;
    }
}

std::vector<int> supportedGf16Backends() {
    std::vector<int> kinds;
    for (int kind : {kGf16Scalar, kGf16Ssse3, kGf16Avx2, kGf16Avx512, kGf16Gfni}) {
        if (gf16BackendSupported(kind)) kinds.push_back(kind);
    }
    return kinds;
}

Gf16Backend::Gf16Backend(int kindValue) : kind(kindValue), name(gf16BackendName(kindValue)) {
    if (!gf16BackendSupported(kind)) {
        throw ToolError("PAR2: the " + name + " field backend is not supported by this processor");
    }
    switch (kind) {
        case kGf16Ssse3: granule = 32; kernels_ = &gf16Ssse3Kernels(); break;
        case kGf16Avx2: granule = 64; kernels_ = &gf16Avx2Kernels(); break;
        case kGf16Avx512: granule = 128; kernels_ = &gf16Avx512Kernels(); break;
        case kGf16Gfni: granule = 128; kernels_ = &gf16GfniKernels(); break;
        default: granule = 2; return;
    }
    const auto table = buildNibbleReductionTable(kGf16Polynomial);
    if (table) {
        reductionTable = *table;
        hasReductionTable = true;
    }
    if (!hasReductionTable) {
        throw ToolError("PAR2: the " + name + " field backend reported itself available but failed to initialise");
    }
}

void Gf16Backend::prepare(std::uint8_t* destination, const std::uint8_t* source, std::uint64_t length) const {
    if (kernels_ == nullptr) {
        prepareScalar(destination, source, length);
    } else {
        kernels_->prepare(destination, source, length);
    }
}

void Gf16Backend::finish(std::uint8_t* region, std::uint64_t length) const {
    if (kernels_ != nullptr) kernels_->finish(region, length);
}

void Gf16Backend::multiply(std::uint8_t* destination, const std::uint8_t* source, std::uint64_t length,
                           std::uint16_t c) const {
    if (kernels_ == nullptr) {
        gf16MultiplyScalar(destination, source, length, c, false);
        return;
    }
    alignas(64) std::uint8_t expanded[kGf16NibbleTablesSize];
    if (kind == kGf16Gfni) {
        gf16DeriveAffineMatrices(c, expanded);
    } else {
        gf16DeriveNibbleTables(c, reductionTable.data(), expanded);
    }
    kernels_->multiply(destination, source, length, expanded);
}

void Gf16Backend::multiplyAdd(std::uint8_t* destination, const std::uint8_t* source, std::uint64_t length,
                              std::uint16_t c) const {
    if (kernels_ == nullptr) {
        gf16MultiplyScalar(destination, source, length, c, true);
        return;
    }
    alignas(64) std::uint8_t expanded[kGf16NibbleTablesSize];
    if (kind == kGf16Gfni) {
        gf16DeriveAffineMatrices(c, expanded);
    } else {
        gf16DeriveNibbleTables(c, reductionTable.data(), expanded);
    }
    kernels_->multiplyAdd(destination, source, length, expanded);
}

const std::uint8_t* Gf16Backend::expandedConstant(std::uint16_t c) const {
    if (kernels_ == nullptr) return plainTable(c);
    return kind == kGf16Gfni ? affineTable(c) : nibbleTable(c);
}

void Gf16Backend::multiplyAddMany(std::uint8_t* const* destinations, unsigned dstCount,
                                  const std::uint8_t* const* sources, unsigned srcCount,
                                  const std::uint8_t* const* coefficients, std::uint64_t length) const {
    if (kernels_ != nullptr) {
        kernels_->multiplyAddMany(destinations, dstCount, sources, srcCount, coefficients, length);
        return;
    }
    for (unsigned d = 0; d < dstCount; ++d) {
        for (unsigned s = 0; s < srcCount; ++s) {
            std::uint16_t c;
            std::memcpy(&c, coefficients[d * srcCount + s], sizeof c);
            gf16MultiplyScalar(destinations[d], sources[s], length, c, true);
        }
    }
}

const Gf16Backend& selectGf16Backend() {
    static const Gf16Backend backend = [] {
        const std::vector<int> kinds = supportedGf16Backends();
        return Gf16Backend(kinds.back());
    }();
    return backend;
}

}  // namespace ovl::par2
