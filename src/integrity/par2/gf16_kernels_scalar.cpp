// The scalar field backend: products by log and exp tables, one 16-bit little-endian word at a
// time, on the plain layout. It runs on every processor and is the reference the others are
// tested against.
#include <cstring>

#include "core/byte_order.h"
#include "integrity/par2/gf16.h"
#include "integrity/par2/gf16_backend.h"
#include "integrity/par2/gf16_kernels.h"

namespace ovl::integrity::par2 {
namespace {

// The bytes are copied with memcpy, since a byte pointer need not be aligned for a 16-bit read.
std::uint16_t plainConstant(const std::uint8_t* expanded) {
    std::uint16_t c;
    std::memcpy(&c, expanded, sizeof c);
    return c;
}

// The plain layout needs no rearranging, so preparing is a copy that tolerates overlap. An odd
// length gets one zero byte after it to complete the last word: length 5 writes destination[5], so
// the buffer must hold 6 bytes.
void prepareScalar(std::uint8_t* destination, const std::uint8_t* source, std::uint64_t length) {
    if (destination != source && length > 0) std::memmove(destination, source, static_cast<std::size_t>(length));
    if (length % 2 != 0) destination[length] = 0;
}

// Preparing leaves the bytes in their order, so there is nothing to undo.
void finishScalar(std::uint8_t*, std::uint64_t) {}

void multiplyScalar(std::uint8_t* d, const std::uint8_t* s, std::uint64_t n, const std::uint8_t* c) {
    gf16MultiplyScalar(d, s, n, plainConstant(c), false);
}

void multiplyAddScalar(std::uint8_t* d, const std::uint8_t* s, std::uint64_t n, const std::uint8_t* c) {
    gf16MultiplyScalar(d, s, n, plainConstant(c), true);
}

void multiplyAddManyScalar(std::uint8_t* const* destinations, unsigned dstCount, const std::uint8_t* const* sources,
                           unsigned srcCount, const std::uint8_t* const* coefficients, std::uint64_t length) {
    // The coefficients are laid out row by row per destination: with 3 sources, destination 1 and
    // source 2 use entry 5.
    for (unsigned d = 0; d < dstCount; ++d) {
        for (unsigned s = 0; s < srcCount; ++s)
            multiplyAddScalar(destinations[d], sources[s], length, coefficients[d * srcCount + s]);
    }
}

}  // namespace

void gf16MultiplyScalar(std::uint8_t* destination, const std::uint8_t* source, std::uint64_t length, std::uint16_t c,
                        bool accumulate) {
    const Gf16Tables& t = gf16Tables();
    const std::uint32_t logC = t.log[c];
    // A trailing odd byte is left untouched: length 5 handles the words at 0 and 2 and skips byte
    // 4.
    for (std::uint64_t x = 0; x + 1 < length; x += 2) {
        const std::uint16_t word = core::loadLe16(source + x);
        // Zero has no logarithm, so a zero operand gives 0 directly. The sum of the logs is not
        // reduced, so exp must have entries for sums larger than a single log.
        std::uint16_t p = (word == 0 || c == 0) ? 0 : t.exp[static_cast<std::uint32_t>(t.log[word]) + logC];
        // Addition in this field is XOR.
        if (accumulate) p = static_cast<std::uint16_t>(p ^ core::loadLe16(destination + x));
        core::storeLe16(destination + x, p);
    }
}

const Gf16KernelSet& gf16ScalarKernels() {
    static const Gf16KernelSet kernels{2,
                                       gf16DerivePlainConstant,
                                       gf16PlainConstant,
                                       prepareScalar,
                                       finishScalar,
                                       multiplyScalar,
                                       multiplyAddScalar,
                                       multiplyAddManyScalar};
    return kernels;
}

}  // namespace ovl::integrity::par2
