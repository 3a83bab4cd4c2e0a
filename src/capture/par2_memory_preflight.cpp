/*
 * Refuses a capture whose PAR2 sets would need more memory than the budget, judged from the
 * largest chunk file it could write.
 */
#include "capture/par2_memory_preflight.h"

#include <algorithm>
#include <string>

#include "base/tool_error.h"
#include "core/text.h"
#include "integrity/par2/par2.h"
#include "integrity/par2/par2_memory_budget.h"

namespace ovl::capture {

// Adds room for data that grows when compressed: a 4 GiB chunk gets 32 MiB plus 1 MiB, 4329570304
// bytes in all.
std::uint64_t largestChunkFileBytes(std::uint64_t rawBytes) { return rawBytes + rawBytes / 128 + (1u << 20); }

void preflightPar2Memory(const ArchiveOptions& options, std::uint64_t sourceSize, std::uint64_t budget) {
    if (options.skip_par2) return;
    // A source smaller than one chunk limits the estimate, so 1 GiB counts as 1 GiB; size 0 falls
    // back to the full chunk size.
    const std::uint64_t raw = sourceSize != 0 ? std::min(options.chunk_size, sourceSize) : options.chunk_size;
    const std::uint64_t largest = largestChunkFileBytes(raw);
    const std::uint64_t needed = integrity::par2::par2CreateMinimumMemory(largest);
    if (needed <= budget) return;
    throw ToolError(
        "memory check failed: PAR2 creation for chunk files of up to " + core::formatByteSize(largest) +
        " needs at least " + core::formatByteSize(needed) +
        " of working memory, more than the PAR2 memory "
        "budget of " +
        core::formatByteSize(budget) +
        ". Use --skip-par2 to capture without PAR2 recovery sets, or capture on a machine with more memory");
}

void preflightPar2Memory(const ArchiveOptions& options, std::uint64_t sourceSize) {
    // Returns before the memory budget is even queried.
    if (options.skip_par2) return;
    preflightPar2Memory(options, sourceSize, integrity::par2::par2MemoryBudget());
}

}  // namespace ovl::capture
