// The allocation-priority steps of a capture run: before the sweep, the source's allocated
// ranges are planned and read into the priority cache; once the whole source is committed, the
// cache and the planning folders are removed.
#pragma once

#include <memory>

#include "capture/allocation/priority_cache_source.h"
#include "capture/run/capture_run.h"
#include "sources/block_source.h"

namespace ovl::capture {

// Plans (or reuses the saved plan), reads the allocated pieces not yet cached, writes the
// receipt and records the read order and counters in the journal. The returned cache wraps
// `source` and is what the sweep reads; the plan is kept in the run. The run's provenance names
// where the bytes come from.
std::unique_ptr<PriorityCacheSource> runAllocationPriorityPass(CaptureRun& run, sources::BlockSource& source);

// After the full source is committed: removes the priority cache and the broker folders. The
// plan is the one the run used (taken from it); without one the saved plan is loaded (from a
// fresh source).
void finishAllocationPriority(CaptureRun& run);

}  // namespace ovl::capture
