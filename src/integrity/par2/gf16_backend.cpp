/*
 * Picks a field backend at run time and forwards region work to its table of kernel functions. The
 * environment value goes through chooseGf16Backend to a kind, and the constructor then checks the
 * processor, binds the kernels and builds the reduction table. After that the object is only read,
 * through const methods. Data for multiplication must first pass through prepare, and results
 * through finish, of the same backend, since layouts differ between kinds.
 */
#include "integrity/par2/gf16_backend.h"

#include <cstdlib>

#include "base/tool_error.h"
#include "integrity/par2/gf16.h"
#include "integrity/par2/gf16_kernels.h"
#include "platform/cpu_features.h"

namespace ovl::integrity::par2 {
namespace {

// The order matters: supportedGf16Backends keeps it, and chooseGf16Backend takes the last entry as
// the fastest. A new kind has to be placed by speed.
constexpr Gf16BackendKind kEveryKind[] = {Gf16BackendKind::scalar, Gf16BackendKind::ssse3, Gf16BackendKind::avx2,
                                          Gf16BackendKind::avx512, Gf16BackendKind::gfni};

const Gf16KernelSet& kernelsOf(Gf16BackendKind kind) {
    switch (kind) {
        case Gf16BackendKind::ssse3:
            return gf16Ssse3Kernels();
        case Gf16BackendKind::avx2:
            return gf16Avx2Kernels();
        case Gf16BackendKind::avx512:
            return gf16Avx512Kernels();
        case Gf16BackendKind::gfni:
            return gf16GfniKernels();
        default:
            return gf16ScalarKernels();
    }
}

}  // namespace

std::string gf16BackendName(Gf16BackendKind kind) {
    switch (kind) {
        case Gf16BackendKind::scalar:
            return "scalar";
        case Gf16BackendKind::ssse3:
            return "ssse3";
        case Gf16BackendKind::avx2:
            return "avx2";
        case Gf16BackendKind::avx512:
            return "avx512";
        case Gf16BackendKind::gfni:
            return "gfni";
        default:
            return "unknown";
    }
}

bool gf16BackendSupported(Gf16BackendKind kind) {
    const platform::CpuFeatures& cpu = platform::cpuFeatures();
    switch (kind) {
        case Gf16BackendKind::scalar:
            return true;
        case Gf16BackendKind::ssse3:
            return cpu.ssse3;
        case Gf16BackendKind::avx2:
            return cpu.avx2;
        case Gf16BackendKind::avx512:
            return cpu.avx512bw;
        case Gf16BackendKind::gfni:
            return cpu.gfni;
        default:
            return false;
    }
}

std::vector<Gf16BackendKind> supportedGf16Backends() {
    std::vector<Gf16BackendKind> kinds;
    for (Gf16BackendKind kind : kEveryKind) {
        if (gf16BackendSupported(kind)) kinds.push_back(kind);
    }
    return kinds;
}

Gf16BackendKind chooseGf16Backend(const char* forced) {
    // The list is never empty because scalar is always supported, so back() is valid. On a
    // processor with ssse3 and avx2 but neither later kind, it yields avx2.
    if (forced == nullptr || forced[0] == '\0') return supportedGf16Backends().back();
    for (Gf16BackendKind kind : kEveryKind) {
        // The match is exact, so "AVX2" is refused. Processor support is not tested here; the
        // constructor does that.
        if (gf16BackendName(kind) == forced) return kind;
    }
    throw ToolError("PAR2: " + std::string(gf16BackendVariable) + " names no field backend: " + forced +
                    " (scalar, ssse3, avx2, avx512 or gfni)");
}

Gf16Backend::Gf16Backend(Gf16BackendKind kindValue) : kind(kindValue), name(gf16BackendName(kindValue)) {
    // Before any code of a kernel file runs: it may use the instructions it was compiled for.
    if (!gf16BackendSupported(kind)) {
        throw ToolError("PAR2: the " + name + " field backend is not supported by this processor");
    }
    kernels_ = &kernelsOf(kind);
    granule = kernels_->granule;
    // The scalar kernels read the constant itself, so the reduction table stays zeroed and
    // hasReductionTable stays false.
    if (kind == Gf16BackendKind::scalar) return;
    // The table folds the four bits pushed out by a shift of one nibble back into the low byte.
    // For 0x1100B, entry 1 is 0x0B, entry 2 is 0x16 and entry 3 is their XOR, 0x1D.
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
    kernels_->prepare(destination, source, length);
}

void Gf16Backend::finish(std::uint8_t* region, std::uint64_t length) const { kernels_->finish(region, length); }

void Gf16Backend::multiply(std::uint8_t* destination, const std::uint8_t* source, std::uint64_t length,
                           std::uint16_t c) const {
    // Sized for the largest expanded form, 128 bytes, so one stack buffer serves each kind. The
    // constant is derived anew on each call, which pays off over a long region; the batch form
    // looks its constants up instead.
    alignas(64) std::uint8_t expanded[kGf16ExpandedConstantSize];
    kernels_->expand(c, reductionTable.data(), expanded);
    kernels_->multiply(destination, source, length, expanded);
}

void Gf16Backend::multiplyAdd(std::uint8_t* destination, const std::uint8_t* source, std::uint64_t length,
                              std::uint16_t c) const {
    alignas(64) std::uint8_t expanded[kGf16ExpandedConstantSize];
    kernels_->expand(c, reductionTable.data(), expanded);
    kernels_->multiplyAdd(destination, source, length, expanded);
}

const std::uint8_t* Gf16Backend::expandedConstant(std::uint16_t c) const { return kernels_->expanded(c); }

// Coefficients are pointers obtained from expandedConstant of this same backend, because each kind
// reads its own form. They are laid out row by row per destination: with srcCount 3, destination 1
// uses entries 3 to 5.
void Gf16Backend::multiplyAddMany(std::uint8_t* const* destinations, unsigned dstCount,
                                  const std::uint8_t* const* sources, unsigned srcCount,
                                  const std::uint8_t* const* coefficients, std::uint64_t length) const {
    kernels_->multiplyAddMany(destinations, dstCount, sources, srcCount, coefficients, length);
}

const Gf16Backend& selectGf16Backend() {
    // The variable is read once, on the first successful call, and later changes to it have no
    // effect. If the choice or the constructor throws, the static stays uninitialised and the next
    // call tries again.
    static const Gf16Backend backend(chooseGf16Backend(std::getenv(gf16BackendVariable)));
    return backend;
}

}  // namespace ovl::integrity::par2
