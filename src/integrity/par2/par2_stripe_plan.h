// How set creation fits its memory budget. The slices are worked through in stripes: for each
// range of bytes within the slices, that range of every input slice is read and that range of
// every recovery slice computed, so memory grows with the stripe width times the slice counts,
// not with the file. Two stripes are held when there is more than one, so that the next one is
// read while this one is encoded. Only when not even a narrow stripe of every slice fits are the
// recovery slices made in several passes over the input, a share of them per pass.
#pragma once

#include <cstdint>
#include <optional>

namespace ovl::integrity::par2 {

struct Par2StripePlan {
    std::uint64_t stripeBytes = 0;      // bytes of every slice per stripe: a multiple of the granule
    std::uint32_t stripes = 0;          // per pass; the last one may be narrower
    unsigned buffers = 0;               // stripes held at once (1 or 2)
    std::uint32_t recoveryPerPass = 0;  // recovery slices made per pass (the last pass may make fewer)
    std::uint32_t passes = 0;
    std::uint64_t memoryBytes = 0;  // the working memory the plan holds
};

// The narrowest stripe worth reading (before rounding to the granule; a slice narrower than
// this is one stripe).
inline constexpr std::uint64_t kPar2MinStripeBytes = 4096;

// The file's own MD5 reads it in order, in pieces of this size.
inline constexpr std::uint64_t kPar2FileHashPieceBytes = 1u << 20;

// The working memory of a plan: the stripes of input and recovery slices, one stripe of reading
// space per thread, the file hash's reading space and the hash states of every slice.
std::uint64_t par2StripeMemory(std::uint64_t stripeBytes, unsigned buffers, std::uint32_t inputSlices,
                               std::uint32_t recoverySlices, unsigned threads);

// The plan for slices of `sliceSize` bytes, `inputSlices` input and `recoverySlices` recovery
// slices, a field granule and a thread count, within `budget` bytes: one stripe when the whole
// slices fit, else the widest stripes that do, else passes. None when even one narrow stripe of
// every input slice and one recovery slice exceed the budget.
std::optional<Par2StripePlan> planPar2Stripes(std::uint64_t sliceSize, std::uint32_t inputSlices,
                                              std::uint32_t recoverySlices, std::uint64_t granule, unsigned threads,
                                              std::uint64_t budget);

// The least memory any plan needs for these slices (a narrow stripe of every input slice and of
// one recovery slice, held once).
std::uint64_t par2MinimumStripeMemory(std::uint64_t sliceSize, std::uint32_t inputSlices, std::uint64_t granule,
                                      unsigned threads);

}  // namespace ovl::integrity::par2
