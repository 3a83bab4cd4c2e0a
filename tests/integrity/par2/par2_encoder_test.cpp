#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "integrity/par2/aligned_buffer.h"
#include "integrity/par2/gf16.h"
#include "integrity/par2/gf16_backend.h"
#include "integrity/par2/par2_encoder.h"
#include "integrity/par2/par2_workers.h"

namespace ovl::integrity::par2 {
namespace {

// Recovery slice j = sum of c_i^j × D_i, word by word, with the scalar kernel on plain slices.
std::vector<std::vector<std::uint8_t>> referenceRecovery(const std::vector<std::uint8_t>& input,
                                                         std::uint64_t sliceSize, std::uint32_t recovery) {
    const std::uint64_t n = (input.size() + sliceSize - 1) / sliceSize;
    std::vector<std::vector<std::uint8_t>> out(recovery, std::vector<std::uint8_t>(sliceSize, 0));
    std::vector<std::uint8_t> slice(sliceSize);
    for (std::uint64_t i = 0; i < n; ++i) {
        std::fill(slice.begin(), slice.end(), 0);
        const std::uint64_t bytes = std::min<std::uint64_t>(sliceSize, input.size() - i * sliceSize);
        std::memcpy(slice.data(), input.data() + i * sliceSize, bytes);
        const std::uint16_t c = par2Constant(static_cast<std::uint32_t>(i));
        for (std::uint32_t j = 0; j < recovery; ++j) {
            gf16MultiplyScalar(out[j].data(), slice.data(), sliceSize, gf16Power(c, j), true);
        }
    }
    return out;
}

struct EncodeCase {
    std::uint64_t inputSize, sliceSize;
    std::uint32_t recovery;
    Par2EncodeTuning tuning;
    std::uint64_t stripeBytes;      // 0: the whole slice in one stripe
    std::uint32_t recoveryPerPass;  // 0: all recovery slices at once
};

// Encodes the input stripe by stripe and pass by pass, the way set creation does, and returns
// the plain recovery slices.
std::vector<std::vector<std::uint8_t>> encodeInStripes(const Gf16Backend& backend,
                                                       const std::vector<std::uint8_t>& input, const EncodeCase& c) {
    const auto n = static_cast<std::uint32_t>((input.size() + c.sliceSize - 1) / c.sliceSize);
    const std::uint64_t width = c.stripeBytes != 0 ? c.stripeBytes : backend.roundUp(c.sliceSize);
    const std::uint32_t perPass = c.recoveryPerPass != 0 ? c.recoveryPerPass : c.recovery;
    std::vector<std::vector<std::uint8_t>> out(c.recovery, std::vector<std::uint8_t>(c.sliceSize, 0));
    Par2Workers workers(3);
    Par2RecoveryEncoder encoder(backend, n, perPass, workers.threads(), c.tuning);
    AlignedBuffer prepared(width * n);
    AlignedBuffer recovery(width * perPass);
    std::vector<std::uint8_t> plain(width);
    for (std::uint32_t first = 0; first < c.recovery; first += perPass) {
        for (std::uint64_t x0 = 0; x0 < c.sliceSize; x0 += width) {
            const std::uint64_t w = std::min(width, c.sliceSize - x0);
            for (std::uint32_t i = 0; i < n; ++i) {
                std::fill(plain.begin(), plain.end(), 0);
                const std::uint64_t start = i * c.sliceSize + x0;
                if (start < input.size()) {
                    std::memcpy(plain.data(), input.data() + start, std::min(w, input.size() - start));
                }
                backend.prepare(prepared.data() + i * width, plain.data(), backend.roundUp(w));
            }
            // Leftovers of an earlier stripe must not leak into this one.
            std::memset(recovery.data(), 0x5A, recovery.size());
            const Par2EncodeStripe stripe{prepared.data(),    recovery.data(), width,
                                          backend.roundUp(w), first,           std::min(perPass, c.recovery - first)};
            workers.run(
                encoder.jobCount(stripe),
                [&](std::size_t job, Par2JobContext& context) { encoder.runJob(stripe, job, context); }, [] {});
            for (std::uint32_t d = 0; d < stripe.recoveryCount; ++d) {
                std::uint8_t* region = recovery.data() + d * width;
                backend.finish(region, stripe.length);
                std::memcpy(out[first + d].data() + x0, region, w);
            }
        }
    }
    return out;
}

TEST(Par2RecoveryEncoder, EveryBackendTilingAndStripingGivesTheReferenceSlices) {
    const EncodeCase cases[] = {
        {1, 4, 1, {}, 0, 0},
        {1001, 100, 3, {}, 0, 0},                     // slice size not a multiple of any block
        {40000, 4096, 10, {}, 0, 0},                  // one column, several recovery blocks
        {100003, 2052, 37, {512, 4096, 3}, 0, 0},     // many columns, odd groups, a short last slice
        {70001, 8192, 9, {1024, 1 << 20, 64}, 0, 0},  // wide groups, one block
        {5000, 1000, 2, {64, 64, 1}, 0, 0},           // the smallest tiles
        {100003, 2052, 37, {512, 4096, 3}, 768, 0},   // stripes, the last one narrower
        {70001, 8192, 20, {1024, 8192, 5}, 1024, 6},  // stripes and passes of 6, 6, 6 and 2
        {9000, 3000, 4, {}, 0, 1},                    // one recovery slice per pass
    };
    std::mt19937 rng(99);
    for (Gf16BackendKind kind : supportedGf16Backends()) {
        const Gf16Backend backend(kind);
        for (const auto& c : cases) {
            std::vector<std::uint8_t> input(c.inputSize);
            for (auto& b : input) b = static_cast<std::uint8_t>(rng());
            const auto expected = referenceRecovery(input, c.sliceSize, c.recovery);
            const auto made = encodeInStripes(backend, input, c);
            for (std::uint32_t j = 0; j < c.recovery; ++j) {
                ASSERT_EQ(made[j], expected[j]) << backend.name << " input " << c.inputSize << " slice " << c.sliceSize
                                                << " stripes of " << c.stripeBytes << " recovery slice " << j;
            }
        }
    }
}

}  // namespace
}  // namespace ovl::integrity::par2
