// The porcelain progress of a run that makes several PAR2 sets in turn (one per chunk).
#pragma once

#include <cstdint>

#include "core/porcelain.h"

namespace ovl::integrity::par2 {

// Set `index` (from 0) of `total` is `percent` done: overall = (percent / 100 + index) × 100 /
// total, sent as a "progress" event of phase "par2" with done = index and total = total when the
// throttle allows.
void reportPar2Progress(double percent, std::uint64_t index, std::uint64_t total, core::ProgressThrottle& throttle);

// The progress function the callers of Par2::create pass: it holds the index of the current set
// and refers to the total and to the caller's throttle.
struct Par2ProgressReporter {
    std::uint64_t index = 0;
    const std::uint64_t& total;
    core::ProgressThrottle& throttle;

    void operator()(double percent) const { reportPar2Progress(percent, index, total, throttle); }
};

}  // namespace ovl::integrity::par2
