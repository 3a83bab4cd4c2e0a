/*
 * Reads the planned ranges ahead of the sweep and clears up the files this needed once the capture
 * is complete. The first step loads the plan, opens the cache over the source, checks the free
 * space, reads the ranges and then updates the journal, in that order. The plan stays in run.plan,
 * where the space check reads it and finishAllocationPriority later takes it, because the names of
 * the cached files to remove are derived from the plan.
 */
#include "capture/allocation/allocation_priority_pass.h"

#include "base/tool_error.h"
#include "capture/allocation/allocation_plan_broker.h"
#include "capture/run/capture_checkpoints.h"
#include "core/control.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/porcelain.h"
#include "sources/capture_source.h"
#include "sources/destination_checks.h"

namespace ovl::capture {

namespace {

constexpr const char* kPriorityCacheName = "capture-priority-cache";

std::filesystem::path workerProgram() { return core::executableDirectory() / "ostrandvale-cli"; }

// The room for the archive and for the plan's bytes not yet in the cache, unless the run's
// options allow low space. The run has its plan.
void checkPrioritySpace(const CaptureRun& run, const PriorityCacheSource& cache) {
    const ArchiveOptions& options = run.options;
    if (options.allow_low_space) return;
    const CaptureJournal& journal = run.journal;
    const sources::DestinationFacts facts = sources::estimateDestinationSpace(
        run.archiveDir, run.drive.number, journal.source.size_bytes - journal.raw_committed,
        options.par2_redundancy_percent, options.chunk_size);
    // Without both figures nothing can be compared, so the run goes on.
    if (!facts.freeSpaceKnown || !facts.estimateKnown) return;
    const std::uint64_t cached = cache.cachedBytes();
    const std::uint64_t stillToCache = run.plan->total > cached ? run.plan->total - cached : 0;
    // The first comparison keeps the subtraction after it from wrapping. With 100 bytes free, 70
    // estimated for the archive and 40 still to cache, 30 remain and the pass is refused.
    if (facts.estimatedArchiveBytes > facts.freeBytes || facts.freeBytes - facts.estimatedArchiveBytes < stillToCache) {
        throw ToolError(
            "not enough space for the archive and allocation-priority cache; --allow-low-space "
            "overrides the conservative estimate");
    }
}

}  // namespace

std::unique_ptr<PriorityCacheSource> runAllocationPriorityPass(CaptureRun& run, sources::BlockSource& source) {
    const std::filesystem::path& archiveDir = run.archiveDir;
    CaptureJournal& journal = run.journal;
    std::optional<image::AllocationPlan>& plan = run.plan;
    core::emitPhase("allocation-priority", 2, 7);
    plan = loadAllocationPlan(source, workerProgram(), archiveDir, journal.archive_id);
    for (const std::string& note : plan->notes) {
        core::logWarn("Allocation ordering: " + note + "; this volume remains in the full sweep");
    }
    auto cache =
        std::make_unique<PriorityCacheSource>(source, archiveDir / kPriorityCacheName, journal.archive_id, *plan);
    // Placed after the cache is opened, which finds out how much a previous run already cached,
    // and before the first new read.
    checkPrioritySpace(run, *cache);
    // The limit is clamped because the parameter is signed: 4294967295 becomes 2147483647 and not
    // a negative number, while 0 passes through and means no limit.
    cache->acquirePriorityRanges(
        [](std::uint64_t done, std::uint64_t total) {
            if (total != 0) {
                core::emitProgress("allocation-priority",
                                   static_cast<double>(done) * 100.0 / static_cast<double>(total), done, total);
            }
        },
        [&archiveDir, &journal] {
            if (core::isPauseRequested()) pauseAtCheckpoint(archiveDir, journal);
        },
        static_cast<std::int32_t>(std::min<std::uint32_t>(journal.options.max_consecutive_block_failures, 0x7FFFFFFF)),
        run.provenance);
    cache->writeAllocationReceipt(archiveDir / "allocation-acquisitions.txt");
    journal.rescue.read_order =
        plan->total != 0 ? "allocated-priority-then-complete-sweep" : "sequential-allocation-unavailable";
    journal.rescue.priority_cached_bytes = cache->cachedBytes();
    journal.rescue.priority_failed_bytes = cache->failedBytes();
    updateJournalState(archiveDir, journal, CaptureState::Capturing,
                       "allocation-priority pass complete; sweeping all source bytes");
    core::emitPhase("imaging", 2, 7);
    return cache;
}

void finishAllocationPriority(CaptureRun& run) {
    std::optional<image::AllocationPlan> plan = std::move(run.plan);
    if (!plan) {
        // Opened just for this fallback: checking a saved plan, or making a new one, needs the
        // source's size and sector size.
        const std::unique_ptr<sources::BlockSource> source = sources::openCaptureSource(run.drive);
        plan = loadAllocationPlan(*source, workerProgram(), run.archiveDir, run.journal.archive_id);
    }
    removePriorityCache(run.archiveDir / kPriorityCacheName, *plan);
    removeAllocationBrokers(run.archiveDir);
}

}  // namespace ovl::capture
