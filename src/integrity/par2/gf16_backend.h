// The GF(2^16) region kernels behind one interface: a backend multiplies whole slices (runs of
// 16-bit little-endian words) by field constants. "scalar" works on plain words; the SIMD
// backends ("ssse3", "avx2", "avx512", "gfni") work on a split layout of high and low bytes that
// prepare produces and finish undoes. Every backend gives the same bytes; the process uses the
// fastest one the processor offers, found at run time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ovl::integrity::par2 {

struct Gf16KernelSet;

// In order of speed, slowest first.
enum class Gf16BackendKind { scalar, ssse3, avx2, avx512, gfni };

// Names the backend every PAR2 computation of the process uses, instead of the fastest one (so
// that tests can run the engine on each backend the processor has).
inline constexpr const char* gf16BackendVariable = "OSTRANDVALE_PAR2_BACKEND";

// Entry n is the low byte of the carry-less product of n and the polynomial; none unless the
// polynomial lies in 0x11000..0x1101F (only then is the high byte of n·x^16 mod p just n × 16).
std::optional<std::array<std::uint8_t, 16>> buildNibbleReductionTable(std::uint32_t polynomial);

// The scalar kernel: every whole word of the destination becomes (or is XORed with) c × the
// source word; a trailing odd byte is left alone.
void gf16MultiplyScalar(std::uint8_t* destination, const std::uint8_t* source, std::uint64_t length, std::uint16_t c,
                        bool accumulate);

class Gf16Backend {
public:
    // A kind the processor lacks fails with "PAR2: the <name> field backend is not supported by
    // this processor"; a SIMD kind without its reduction table with "PAR2: the <name> field
    // backend reported itself available but failed to initialise".
    explicit Gf16Backend(Gf16BackendKind kind);

    Gf16BackendKind kind = Gf16BackendKind::scalar;
    std::string name;
    std::uint64_t granule = 2;  // every region handed to the kernels is a multiple of it
    bool hasReductionTable = false;
    alignas(16) std::array<std::uint8_t, 16> reductionTable{};

    std::uint64_t roundUp(std::uint64_t n) const { return (n + granule - 1) / granule * granule; }

    // `length` plain bytes into the backend's layout (roundUp(length) bytes written; a short
    // last block reads as zeros). The destination is 64-byte aligned; the source need not be.
    void prepare(std::uint8_t* destination, const std::uint8_t* source, std::uint64_t length) const;
    // Back to plain words, in place.
    void finish(std::uint8_t* region, std::uint64_t length) const;
    void multiply(std::uint8_t* destination, const std::uint8_t* source, std::uint64_t length, std::uint16_t c) const;
    void multiplyAdd(std::uint8_t* destination, const std::uint8_t* source, std::uint64_t length,
                     std::uint16_t c) const;

    // The batch form used by set creation and repair. expandedConstant(c) points to c in the
    // form this backend's batch kernel reads (process-wide tables, built on first use).
    // multiplyAddMany: for d < dstCount, destinations[d] ^= sum over s < srcCount of
    // coefficients[d × srcCount + s] × sources[s], all regions `length` bytes in this layout.
    const std::uint8_t* expandedConstant(std::uint16_t c) const;
    void multiplyAddMany(std::uint8_t* const* destinations, unsigned dstCount, const std::uint8_t* const* sources,
                         unsigned srcCount, const std::uint8_t* const* coefficients, std::uint64_t length) const;

private:
    const Gf16KernelSet* kernels_ = nullptr;
};

// "scalar", "ssse3", "avx2", "avx512", "gfni"; "unknown" for anything else.
std::string gf16BackendName(Gf16BackendKind kind);
// True when this processor can run the kind.
bool gf16BackendSupported(Gf16BackendKind kind);
// Every kind this processor can run, scalar first.
std::vector<Gf16BackendKind> supportedGf16Backends();
// The kind the process uses given the value of gf16BackendVariable (null when it is not set):
// the fastest supported kind when the value is null or empty, else the kind it names. A name of
// no backend fails with "PAR2: <variable> names no field backend: <value> (scalar, ssse3, avx2,
// avx512 or gfni)"; a named backend the processor lacks is refused when it is constructed.
Gf16BackendKind chooseGf16Backend(const char* forced);
// The process-wide backend, chosen once from the environment.
const Gf16Backend& selectGf16Backend();

}  // namespace ovl::integrity::par2
