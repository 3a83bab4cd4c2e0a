/*
 * Checks that the PAR2 memory preflight refuses a capture when the budget is below the least that
 * creation needs for the largest chunk file, and passes otherwise. The limits are computed with
 * the program's own functions, so the budgets tried lie exactly on the limit and one byte under
 * it.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/tool_error.h"
#include "capture/par2_memory_preflight.h"
#include "core/text.h"
#include "integrity/par2/par2.h"
#include "test_support/error_text.h"

namespace ovl::capture {
namespace {

constexpr std::uint64_t GiB = std::uint64_t{1} << 30;

// Returns the text of the preflight's error; an empty string means that it accepted the budget.
std::string refusal(const ArchiveOptions& options, std::uint64_t sourceSize, std::uint64_t budget) {
    return test::errorOf([&] { preflightPar2Memory(options, sourceSize, budget); });
}

TEST(Par2MemoryPreflight, RefusesOnlyWhenNotEvenTheNarrowestStripesFitTheBudget) {
    ArchiveOptions options;  // 4 GiB chunks at 100 %
    const std::uint64_t largest = largestChunkFileBytes(4 * GiB);
    // The bound for a chunk file is higher than the 4 GiB of raw data it covers, so the memory
    // need must be worked out from this larger figure.
    EXPECT_GT(largest, 4 * GiB);
    const std::uint64_t needed = integrity::par2::par2CreateMinimumMemory(largest);
    EXPECT_LT(needed, 64u << 20);  // far below the smallest default budget of a real machine
    EXPECT_EQ(refusal(options, 2000 * GiB, GiB), "");
    // The limit is inclusive: exactly needed bytes are enough.
    EXPECT_EQ(refusal(options, 2000 * GiB, needed), "");
    EXPECT_EQ(refusal(options, 2000 * GiB, needed - 1),
              "memory check failed: PAR2 creation for chunk files of up to " + core::formatByteSize(largest) +
                  " needs at least " + core::formatByteSize(needed) +
                  " of working memory, more than the PAR2 memory budget "
                  "of " +
                  core::formatByteSize(needed - 1) +
                  ". Use --skip-par2 to capture without PAR2 recovery sets, or capture on a machine with more memory");

    // A source smaller than one chunk makes one smaller chunk file.
    const std::uint64_t small = integrity::par2::par2CreateMinimumMemory(largestChunkFileBytes(1u << 20));
    // A 1 MiB source needs less than a full 4 GiB chunk, so a budget below needed can still pass.
    EXPECT_LT(small, needed);
    EXPECT_EQ(refusal(options, 1u << 20, small), "");
    EXPECT_NE(refusal(options, 1u << 20, small - 1), "");

    // Without PAR2 there is nothing to check.
    options.skip_par2 = true;
    // Even a budget of one byte is accepted.
    EXPECT_EQ(refusal(options, 2000 * GiB, 1), "");
}

}  // namespace
}  // namespace ovl::capture
