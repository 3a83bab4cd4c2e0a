/*
 * Computes recovery slices by splitting a stripe into independent jobs, one for each pair of a
 * column of bytes and a block of recovery slices. The constructor fixes the tile sizes and stores
 * the logarithms of the input constants; jobCount and runJob then derive the same grid from the
 * stripe alone, so a job number is all a caller hands to a thread. Jobs share the constants
 * read-only and write to disjoint tiles, while pointers and coefficients live in scratch space
 * owned by one thread index.
 */
#include "integrity/par2/par2_encoder.h"

#include <algorithm>
#include <cstring>

#include "integrity/par2/gf16.h"

namespace ovl::integrity::par2 {

Par2RecoveryEncoder::Par2RecoveryEncoder(const Gf16Backend& backend, std::uint32_t inputSlices,
                                         std::uint32_t maxRecovery, unsigned threads, const Par2EncodeTuning& tuning)
    : backend_(backend) {
    const std::uint64_t granule = backend.granule;
    // Rounded down to a whole number of granules but never below one: with a granule of 64, a
    // setting of 100 gives 64.
    columnBytes_ = std::max<std::uint64_t>(granule, tuning.columnBytes / granule * granule);
    blockBytes_ = tuning.blockBytes;
    group_ = std::clamp<unsigned>(tuning.sourcesPerGroup, 1, 64);

    const Gf16Tables& tables = gf16Tables();
    constantLogs_.resize(inputSlices);
    for (std::uint32_t i = 0; i < inputSlices; ++i) constantLogs_[i] = tables.log[par2Constant(i)];

    scratch_.resize(std::max(threads, 1u));
    // A starting size only: with the default tuning it is 256 KiB / 8 KiB = 32 rows, or
    // maxRecovery if that is smaller. runJob enlarges it when a narrow stripe gets taller blocks.
    const std::uint32_t blockLimit =
        static_cast<std::uint32_t>(std::clamp<std::uint64_t>(blockBytes_ / columnBytes_, 1, std::max(maxRecovery, 1u)));
    for (Scratch& scratch : scratch_) {
        scratch.sources.resize(group_);
        scratch.destinations.resize(blockLimit);
        scratch.coefficients.resize(static_cast<std::size_t>(group_) * blockLimit);
    }
}

std::uint64_t Par2RecoveryEncoder::columnBytesFor(const Par2EncodeStripe& stripe) const {
    return std::min(columnBytes_, stripe.length);
}

std::uint32_t Par2RecoveryEncoder::blockSlicesFor(const Par2EncodeStripe& stripe) const {
    // A stripe shorter than a column leaves room for more rows: at 4096 bytes the default 256 KiB
    // holds 64 of them instead of 32.
    return static_cast<std::uint32_t>(
        std::clamp<std::uint64_t>(blockBytes_ / columnBytesFor(stripe), 1, std::max(stripe.recoveryCount, 1u)));
}

std::size_t Par2RecoveryEncoder::jobCount(const Par2EncodeStripe& stripe) const {
    if (stripe.length == 0 || stripe.recoveryCount == 0) return 0;
    const std::uint64_t column = columnBytesFor(stripe);
    const std::uint32_t block = blockSlicesFor(stripe);
    // Both divisions round up so that the remainders get jobs too. With the default tuning, 20480
    // bytes make 3 columns (8192, 8192, 4096) and 40 recovery slices make 2 blocks (32, 8), so 6
    // jobs.
    const std::uint64_t columns = (stripe.length + column - 1) / column;
    const std::uint64_t blocks = (stripe.recoveryCount + block - 1) / block;
    return static_cast<std::size_t>(columns * blocks);
}

void Par2RecoveryEncoder::runJob(const Par2EncodeStripe& stripe, std::size_t job, const Par2JobContext& context) {
    // No lock guards this, so jobs running at once must come with different thread indexes, each
    // below the constructor's thread count.
    Scratch& scratch = scratch_[context.thread()];
    const std::uint64_t columnBytes = columnBytesFor(stripe);
    const std::uint32_t blockSlices = blockSlicesFor(stripe);
    const std::uint64_t blocks = (stripe.recoveryCount + blockSlices - 1) / blockSlices;
    // Neighbouring jobs take the blocks of one column, so the threads read the same tiles of
    // the input at about the same time and share them in the cache.
    const std::uint64_t x0 = job / blocks * columnBytes;
    // In the grid of 3 columns and 2 blocks, job 3 is column 1, block 1: x0 = 8192, d0 = 32 and
    // rows = 8.
    const auto block = static_cast<std::uint32_t>(job % blocks);
    const std::uint64_t width = std::min(columnBytes, stripe.length - x0);
    const std::uint32_t d0 = block * blockSlices;
    const std::uint32_t rows = std::min(blockSlices, stripe.recoveryCount - d0);
    if (scratch.destinations.size() < rows) {
        scratch.destinations.resize(rows);
        scratch.coefficients.resize(static_cast<std::size_t>(group_) * rows);
    }
    for (std::uint32_t d = 0; d < rows; ++d) {
        scratch.destinations[d] = stripe.recovery + static_cast<std::uint64_t>(d0 + d) * stripe.stride + x0;
        // The kernel adds into its destinations, so old contents would end up in the sums.
        std::memset(scratch.destinations[d], 0, static_cast<std::size_t>(width));
    }

    const Gf16Tables& tables = gf16Tables();
    const std::uint32_t j0 = stripe.firstExponent + d0;
    const auto inputSlices = static_cast<std::uint32_t>(constantLogs_.size());
    for (std::uint32_t i0 = 0; i0 < inputSlices; i0 += group_) {
        const unsigned count = std::min<std::uint32_t>(group_, inputSlices - i0);
        for (unsigned s = 0; s < count; ++s) {
            scratch.sources[s] = stripe.input + static_cast<std::uint64_t>(i0 + s) * stripe.stride + x0;
            // c_i^j for j = j0 .. j0 + rows - 1, stepping the exponent's logarithm.
            const std::uint32_t logC = constantLogs_[i0 + s];
            auto e = static_cast<std::uint32_t>((static_cast<std::uint64_t>(logC) * j0) % kGf16Order);
            for (std::uint32_t d = 0; d < rows; ++d) {
                // Rows are packed by count, not by group_, so a short last group still forms a
                // gapless matrix of rows × count, the shape passed to the kernel.
                scratch.coefficients[static_cast<std::size_t>(d) * count + s] =
                    backend_.expandedConstant(tables.exp[e]);
                e += logC;
                // Both terms are below the order, so one subtraction brings the sum back into
                // range.
                if (e >= kGf16Order) e -= kGf16Order;
            }
        }
        backend_.multiplyAddMany(scratch.destinations.data(), rows, scratch.sources.data(), count,
                                 scratch.coefficients.data(), width);
    }
}

}  // namespace ovl::integrity::par2
