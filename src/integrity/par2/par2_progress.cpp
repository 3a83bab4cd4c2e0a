/*
 * Turns one set's percentage into throttled progress of the whole run.
 */
#include "integrity/par2/par2_progress.h"

namespace ovl::integrity::par2 {

void reportPar2Progress(double percent, std::uint64_t index, std::uint64_t total, core::ProgressThrottle& throttle) {
    if (total == 0) return;
    // Half of set 1 of 4 gives (0.5 + 1) × 100 / 4 = 37.5.
    const double overall = (percent / 100.0 + static_cast<double>(index)) * 100.0 / static_cast<double>(total);
    if (throttle.shouldEmit(overall)) core::emitProgress("par2", overall, index, total);
}

}  // namespace ovl::integrity::par2
