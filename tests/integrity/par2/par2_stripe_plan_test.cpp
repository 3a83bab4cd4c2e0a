/*
 * Checks the planner that splits PAR2 work into stripes across a slice and passes over the
 * recovery slices so that it fits a memory budget. For a table of sizes, the plan must stay within
 * the budget, agree with the separate memory formula and cover everything without a surplus stripe
 * or pass. A second test finds the least memory with which a plan exists and tries the budgets on
 * both sides of that edge.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "integrity/par2/par2_stripe_plan.h"

namespace ovl::integrity::par2 {
namespace {

constexpr std::uint64_t MiB = std::uint64_t{1} << 20;
constexpr std::uint64_t GiB = std::uint64_t{1} << 30;

TEST(Par2StripePlan, StaysWithinTheBudgetAndCoversEverySliceAndRecoverySlice) {
    const struct {
        const char* name;
        std::uint64_t sliceSize;
        std::uint32_t inputSlices, recovery;
        std::uint64_t granule;
        unsigned threads;
        std::uint64_t budget;
        std::uint32_t stripes, passes;  // expected; 0: more than one
        unsigned buffers;
    } cases[] = {
        {"4 GiB at 100%, unlimited", 2147484, 2000, 2000, 128, 8, UINT64_MAX, 1, 1, 1},
        {"4 GiB at 100%, 1 GiB", 2147484, 2000, 2000, 128, 8, GiB, 0, 1, 2},
        {"4 GiB at 10%, 1 GiB", 2147484, 2000, 200, 128, 8, GiB, 0, 1, 2},
        {"4 GiB at 100%, 20 MiB", 2147484, 2000, 2000, 128, 8, 20 * MiB, 0, 0, 2},
        {"4 GiB at 100%, 10 MiB", 2147484, 2000, 2000, 128, 8, 10 * MiB, 0, 0, 1},
        {"small slices, 1 GiB", 4096, 733, 733, 64, 4, GiB, 1, 1, 1},
        {"slices narrower than the granule", 4, 1001, 7, 128, 3, 2 * MiB, 1, 1, 1},
        {"512 GiB at 100%, 1 GiB", 16 * MiB, 32768, 32768, 128, 8, GiB, 0, 1, 2},
    };
    for (const auto& c : cases) {
        const auto plan = planPar2Stripes(c.sliceSize, c.inputSlices, c.recovery, c.granule, c.threads, c.budget);
        ASSERT_TRUE(plan.has_value()) << c.name;
        EXPECT_LE(plan->memoryBytes, c.budget) << c.name;
        // The formula takes the recovery slices of one pass, not of the whole set; more passes are
        // what lowers the memory.
        EXPECT_EQ(plan->memoryBytes,
                  par2StripeMemory(plan->stripeBytes, plan->buffers, c.inputSlices, plan->recoveryPerPass, c.threads))
            << c.name;
        EXPECT_EQ(plan->stripeBytes % c.granule, 0u) << c.name;
        // Every byte of a slice is in exactly one stripe, and every recovery slice in one pass.
        EXPECT_GE(plan->stripes * plan->stripeBytes, c.sliceSize) << c.name;
        // Together with the line above, this fixes the count as the rounded-up quotient. A slice
        // of 4 bytes with 128-byte stripes needs one: 1 * 128 covers it and 0 * 128 does not.
        EXPECT_LT((plan->stripes - 1) * plan->stripeBytes, c.sliceSize) << c.name;
        EXPECT_GE(plan->passes * plan->recoveryPerPass, c.recovery) << c.name;
        EXPECT_LT((plan->passes - 1) * plan->recoveryPerPass, c.recovery) << c.name;
        if (c.stripes != 0) {
            EXPECT_EQ(plan->stripes, c.stripes) << c.name;
        } else {
            EXPECT_GT(plan->stripes, 1u) << c.name;
        }
        if (c.passes != 0) {
            EXPECT_EQ(plan->passes, c.passes) << c.name;
        } else {
            EXPECT_GT(plan->passes, 1u) << c.name;
        }
        EXPECT_EQ(plan->buffers, c.buffers) << c.name;
    }
}

TEST(Par2StripePlan, NoPlanBelowTheLeastMemory) {
    const std::uint64_t least = par2MinimumStripeMemory(2147484, 2000, 128, 8);
    // A 4096-byte stripe of every input slice and of one recovery slice, and the fixed parts.
    EXPECT_EQ(least, par2StripeMemory(4096, 1, 2000, 1, 8));
    EXPECT_LT(least, 16 * MiB);
    // One byte under the least budget gives no plan at all, not one that exceeds the budget.
    EXPECT_FALSE(planPar2Stripes(2147484, 2000, 2000, 128, 8, least - 1).has_value());
    const auto plan = planPar2Stripes(2147484, 2000, 2000, 128, 8, least);
    ASSERT_TRUE(plan.has_value());
    EXPECT_EQ(plan->recoveryPerPass, 1u);
    // At the least budget each pass makes a single recovery slice, so 2000 of them take 2000
    // passes.
    EXPECT_EQ(plan->passes, 2000u);
    // A slice narrower than the narrowest stripe is one stripe.
    EXPECT_EQ(par2MinimumStripeMemory(100, 10, 64, 1), par2StripeMemory(128, 1, 10, 1, 1));
}

}  // namespace
}  // namespace ovl::integrity::par2
