// The allocation-priority steps of a capture run: before the sweep, the source's allocated
// ranges are planned and read into the priority cache; once the whole source is committed, the
// cache and the planning folders are removed.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "capture/archive_options.h"
#include "capture/journal/capture_journal.h"
#include "capture/allocation/priority_cache_source.h"
#include "image/allocation_plan.h"
#include "sources/block_source.h"
#include "sources/drive_info.h"

namespace ovl {

// Plans (or reuses the saved plan), reads the allocated pieces not yet cached, writes the
// receipt and records the read order and counters in the journal. The returned cache wraps
// `source` and is what the sweep reads. `provenance` names where the bytes come from.
std::unique_ptr<PriorityCacheSource> runAllocationPriorityPass(const std::filesystem::path& archiveDir,
                                                               const DriveInfo& drive, const ArchiveOptions& options,
                                                               CaptureJournal& journal, BlockSource& source,
                                                               const std::string& provenance,
                                                               std::optional<image::AllocationPlan>& plan);

// After the full source is committed: removes the priority cache and the broker folders. `plan`
// is the one this run used; without one the saved plan is loaded (from a fresh source).
void finishAllocationPriority(const std::filesystem::path& archiveDir, const DriveInfo& drive,
                              const CaptureJournal& journal, std::optional<image::AllocationPlan> plan);

}  // namespace ovl
