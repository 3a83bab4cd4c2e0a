/*
 * Chooses how much of every slice is held in memory at a time, in how many buffers and over how
 * many passes, so that the work fits a byte budget. planPar2Stripes tries the layouts in order of
 * preference: whole slices in one buffer, then stripes in two buffers, then several passes over
 * the recovery slices. widestStripe finds the width a budget allows, and planWith turns it into
 * stripe counts and the final memory figure. The functions share no state; they agree because they
 * use the same cost formulas.
 */
#include "integrity/par2/par2_stripe_plan.h"

#include <algorithm>

#include "integrity/par2/md5.h"

namespace ovl::integrity::par2 {
namespace {

// 10 with a granule of 4 gives 12, and 12 stays 12. The granule must not be zero, and n + granule
// - 1 must fit in 64 bits.
std::uint64_t roundUpTo(std::uint64_t n, std::uint64_t granule) { return (n + granule - 1) / granule * granule; }

// Bytes that do not grow with the stripe: the file hash's reading space and the slices' hash
// states (an MD5 and a CRC-32 per input slice, an MD5 per recovery slice of the pass).
std::uint64_t fixedMemory(std::uint32_t inputSlices, std::uint32_t recoverySlices) {
    return kPar2FileHashPieceBytes + std::uint64_t{inputSlices} * (sizeof(Md5) + 4) +
           std::uint64_t{recoverySlices} * sizeof(Md5);
}

// Each buffer holds a stripe of every input and recovery slice; each thread adds one stripe's
// width, whatever the number of buffers. Two buffers, 100 inputs, 10 recovery slices and 4 threads
// cost 2 * 110 + 4 = 224.
std::uint64_t bytesPerStripeByte(unsigned buffers, std::uint32_t inputSlices, std::uint32_t recoverySlices,
                                 unsigned threads) {
    return std::uint64_t{buffers} * (std::uint64_t{inputSlices} + recoverySlices) + threads;
}

// The widest stripe (a multiple of the granule) that fits the budget; 0 when none does.
std::uint64_t widestStripe(unsigned buffers, std::uint32_t inputSlices, std::uint32_t recoverySlices, unsigned threads,
                           std::uint64_t granule, std::uint64_t budget) {
    const std::uint64_t fixed = fixedMemory(inputSlices, recoverySlices);
    // Without this the unsigned subtraction below would wrap to a huge width.
    if (budget <= fixed) return 0;
    const std::uint64_t width = (budget - fixed) / bytesPerStripeByte(buffers, inputSlices, recoverySlices, threads);
    // Rounded down to stay within the budget: 1000000 spare bytes at 224 each allow 4464, which a
    // granule of 64 cuts to 4416.
    return width / granule * granule;
}

// `width` must be a positive multiple of the granule. The even stripe width is then never above
// it, so a width that fits the budget still fits after the evening out.
Par2StripePlan planWith(std::uint64_t sliceSize, std::uint64_t width, unsigned buffers, std::uint32_t inputSlices,
                        std::uint32_t recoveryPerPass, std::uint32_t passes, std::uint64_t granule, unsigned threads) {
    Par2StripePlan plan;
    const std::uint64_t region = roundUpTo(sliceSize, granule);
    if (width >= region) {
        plan.stripeBytes = region;
        plan.stripes = 1;
    } else {
        // Stripes of even width: the last one is not left with a sliver.
        plan.stripes = static_cast<std::uint32_t>((sliceSize + width - 1) / width);
        // A slice of 1000 bytes at width 448 needs 3 stripes; 1000 / 3 rounds up to 334 and, with
        // a granule of 64, to 384. The stripes cover 384, 384 and 232 bytes instead of 448, 448
        // and 104.
        plan.stripeBytes = roundUpTo((sliceSize + plan.stripes - 1) / plan.stripes, granule);
    }
    plan.buffers = plan.stripes > 1 || passes > 1 ? buffers : 1;
    plan.recoveryPerPass = recoveryPerPass;
    plan.passes = passes;
    // Computed from the evened stripe, so it can be lower than the budget that allowed `width`.
    plan.memoryBytes = par2StripeMemory(plan.stripeBytes, plan.buffers, inputSlices, recoveryPerPass, threads);
    return plan;
}

}  // namespace

// widestStripe solves this same sum for the width, so the two must change together.
std::uint64_t par2StripeMemory(std::uint64_t stripeBytes, unsigned buffers, std::uint32_t inputSlices,
                               std::uint32_t recoverySlices, unsigned threads) {
    return stripeBytes * bytesPerStripeByte(buffers, inputSlices, recoverySlices, threads) +
           fixedMemory(inputSlices, recoverySlices);
}

std::optional<Par2StripePlan> planPar2Stripes(std::uint64_t sliceSize, std::uint32_t inputSlices,
                                              std::uint32_t recoverySlices, std::uint64_t granule, unsigned threads,
                                              std::uint64_t budget) {
    threads = std::max(threads, 1u);
    const std::uint64_t region = roundUpTo(sliceSize, granule);
    // A slice shorter than the minimum stripe is its own lower bound.
    const std::uint64_t narrowest = std::min(region, roundUpTo(kPar2MinStripeBytes, granule));
    if (par2StripeMemory(region, 1, inputSlices, recoverySlices, threads) <= budget) {
        return planWith(sliceSize, region, 1, inputSlices, recoverySlices, 1, granule, threads);
    }
    const std::uint64_t width = widestStripe(2, inputSlices, recoverySlices, threads, granule, budget);
    if (width >= narrowest) return planWith(sliceSize, width, 2, inputSlices, recoverySlices, 1, granule, threads);

    // Passes: as many recovery slices per pass as a narrow stripe allows, spread evenly.
    for (unsigned buffers : {2u, 1u}) {
        std::uint32_t perPass = 0;
        // Binary search, one bit at a time, for the largest count that fits; it works because
        // memory grows with the count. With room for 37 of 100 slices it takes 32, refuses 48 and
        // 40, takes 36, refuses 38 and takes 37.
        for (std::uint32_t step = std::uint32_t{1} << 15; step > 0; step >>= 1) {
            const std::uint32_t candidate = perPass + step;
            if (candidate <= recoverySlices &&
                par2StripeMemory(narrowest, buffers, inputSlices, candidate, threads) <= budget) {
                perPass = candidate;
            }
        }
        if (perPass == 0) continue;
        const std::uint32_t passes = (recoverySlices + perPass - 1) / perPass;
        // 100 slices at 37 per pass need 3 passes, and spreading them lowers the count to 34. The
        // memory this frees goes into a wider stripe below.
        perPass = (recoverySlices + passes - 1) / passes;
        const std::uint64_t passWidth =
            std::max(narrowest, widestStripe(buffers, inputSlices, perPass, threads, granule, budget));
        return planWith(sliceSize, passWidth, buffers, inputSlices, perPass, passes, granule, threads);
    }
    // Reached when not even one recovery slice fits at the narrowest stripe in one buffer, or when
    // there are no recovery slices to divide into passes.
    return std::nullopt;
}

// The cost of the last layout planPar2Stripes tries: the narrowest stripe, one buffer, one
// recovery slice per pass. With at least one recovery slice, a budget of this size gets a plan,
// provided both functions keep the same lower bound and thread minimum.
std::uint64_t par2MinimumStripeMemory(std::uint64_t sliceSize, std::uint32_t inputSlices, std::uint64_t granule,
                                      unsigned threads) {
    const std::uint64_t narrowest = std::min(roundUpTo(sliceSize, granule), roundUpTo(kPar2MinStripeBytes, granule));
    return par2StripeMemory(narrowest, 1, inputSlices, 1, std::max(threads, 1u));
}

}  // namespace ovl::integrity::par2
