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

namespace ovl::par2 {
namespace {

// Recovery slice j = sum of c_i^j × D_i, word by word, with the scalar kernel on plain slices.
std::vector<std::vector<std::uint8_t>> referenceRecovery(const std::vector<std::uint8_t>& input, std::uint64_t sliceSize,
                                                         std::uint32_t recovery) {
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
};

TEST(Par2RecoveryEncoder, EveryBackendAndTilingGivesTheReferenceSlices) {
    const EncodeCase cases[] = {
        {1, 4, 1, {}},
        {1001, 100, 3, {}},                       // slice size not a multiple of any block
        {40000, 4096, 10, {}},                     // one column, several recovery blocks
        {100003, 2052, 37, {512, 4096, 3}},        // many columns, odd groups, a short last slice
        {70001, 8192, 9, {1024, 1 << 20, 64}},     // wide groups, one block
        {5000, 1000, 2, {64, 64, 1}},              // the smallest tiles
        {10 * 131072 - 5, 131072, 13, {2048, 2048, 3}},  // columns prepared once into shared buffers
    };
    std::mt19937 rng(99);
    for (int kind : supportedGf16Backends()) {
        const Gf16Backend backend(kind);
        for (const auto& c : cases) {
            std::vector<std::uint8_t> input(c.inputSize);
            for (auto& b : input) b = static_cast<std::uint8_t>(rng());
            const auto expected = referenceRecovery(input, c.sliceSize, c.recovery);

            const std::uint64_t regionLength = Par2RecoveryEncoder::regionLengthFor(backend, c.sliceSize);
            AlignedBuffer regions(regionLength * c.recovery);
            Par2Workers workers(3);
            Par2RecoveryEncoder encoder(backend, input.data(), input.size(), c.sliceSize, c.recovery, regions.data(),
                                        workers.threads(), c.tuning);
            workers.run(
                encoder.jobCount(), [&](std::size_t job, Par2JobContext& context) { encoder.runJob(job, context); },
                [] {});
            for (std::uint32_t j = 0; j < c.recovery; ++j) {
                std::uint8_t* region = regions.data() + j * regionLength;
                backend.finish(region, regionLength);
                ASSERT_EQ(std::vector<std::uint8_t>(region, region + c.sliceSize), expected[j])
                    << backend.name << " input " << c.inputSize << " slice " << c.sliceSize << " recovery slice " << j;
            }
        }
    }
}

}  // namespace
}  // namespace ovl::par2
