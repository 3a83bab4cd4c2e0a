#include "capture/capture_payload.h"

#include <chrono>
#include <memory>
#include <optional>

#include "base/tool_error.h"
#include "capture/allocation/allocation_priority_pass.h"
#include "capture/committed_chunk_replay.h"
#include "capture/encode/framed_chunk_writer.h"
#include "capture/rescue/masked_block_source.h"
#include "capture/rescue/rescue_acquisition.h"
#include "capture/rescue/source_map.h"
#include "capture/run/capture_checkpoints.h"
#include "capture/run/capture_run.h"
#include "capture/source_preflight.h"
#include "capture/standard_acquisition.h"
#include "core/digest.h"
#include "core/log.h"
#include "core/porcelain.h"
#include "core/text.h"
#include "sources/capture_source.h"
#include "sources/consistency_descriptions.h"
#include "sources/region_union.h"
#include "sources/volume_snapshot_set.h"

namespace ovl::capture {

namespace {

archive::ManifestSnapshotRecord journalSnapshot(const sources::SnapshotRecord& r) {
    return {r.volume, r.mountPaths, r.offset, r.length, r.source, r.takenUtc, r.fromRawOffset, r.bitlocker, r.detail};
}

void logCompression(const ZstdEncoder& encoder) {
    std::string line = "compression: zstd level " + std::to_string(encoder.level()) + ", " +
                       std::to_string(encoder.workers()) + " worker";
    if (encoder.workers() != 1) line += "s";
    line += std::string(", long-distance matching ") + (encoder.longDistance() ? "on" : "off");
    core::logInfo(line);
}

// Feeds the raw bytes of the parts committed by earlier runs into the image hash and checks that
// they add up to what the journal says was committed.
void rehashCommittedParts(CaptureRun& run) {
    const CaptureJournal& journal = run.journal;
    core::Sha256& imageHash = run.imageHash;
    core::emitPhase("resume-check", 1, 7);
    core::ProgressThrottle throttle;
    const std::uint64_t replayed = replayCommittedChunks(
        run.archiveDir, journal.chunks,
        [&imageHash](const void* data, std::size_t length) { imageHash.update(data, length); },
        [&throttle](std::uint64_t done, std::uint64_t total) {
            if (!core::porcelainMode() || total == 0) return;
            const double percent = static_cast<double>(done) * 100.0 / static_cast<double>(total);
            if (throttle.shouldEmit(percent)) core::emitProgress("resume-check", percent, done, total);
        });
    if (replayed != journal.raw_committed) {
        throw CommittedChunkError("committed chunk replay does not match the journal raw offset");
    }
}

// Engages the consistency guard of a drive (an image file needs none) and records its report in
// the journal.
sources::SourceConsistencyReport engageSourceGuard(CaptureRun& run,
                                                   std::optional<sources::SourceConsistencyGuard>& guard) {
    const sources::DriveInfo& drive = run.drive;
    const ArchiveOptions& options = run.options;
    sources::SourceConsistencyReport report;
    if (!sources::isImageFileSource(drive)) {
        guard.emplace(drive.number, options.consistency_mode);
        report = guard->report();
    } else {
        refuseSnapshotOfImageFile(drive, options.consistency_mode);
        report.driveNumber = -1;
        report.mode = options.consistency_mode;
        report.modeWord = "image-file";
        report.fullyConsistent = true;
    }
    applySourceGuard(run.journal, report);
    updateJournalState(run.archiveDir, run.journal, CaptureState::Capturing, "source guard acquired");
    if (report.degraded) {
        core::logWarn("source consistency is degraded: " + sources::degradedConsistencyReason(report));
    } else {
        core::logInfo("Source consistency: " + report.modeWord);
    }
    return report;
}

// Takes the shadow copies that the rest of the source is read through, and records in the
// journal whether any volume could be copied.
std::unique_ptr<sources::VolumeSnapshotSet> takeSnapshots(CaptureRun& run) {
    CaptureJournal& journal = run.journal;
    std::unique_ptr<sources::VolumeSnapshotSet> snapshots = sources::createSnapshotSet(
        run.drive, sources::SnapshotOptions{run.options.snapshot_unlocked_bitlocker, journal.raw_committed});
    for (const sources::SnapshotRecord& record : snapshots->volumes()) {
        journal.snapshots.push_back(journalSnapshot(record));
        core::logInfo("Snapshot: " + sources::describeVolumeConsistency(record));
    }
    const std::uint32_t taken = snapshots->shadowCopyCount();
    CaptureConsistencyRecord& c = journal.consistency;
    c.effective_mode = taken > 0 ? "snapshot" : "live";
    c.fully_consistent = false;
    c.degraded = taken == 0;
    c.detail = taken > 0 ? sources::snapshotModeCaveat()
                         : "no volume could be read through a shadow copy; the disk was read live";
    updateJournalState(run.archiveDir, journal, CaptureState::Capturing,
                       taken > 0 ? "shadow copies taken" : "shadow copies unavailable");
    core::logInfo("Source consistency: " + c.effective_mode + " -- " + c.detail);
    return snapshots;
}

// Reads the source from the journal's committed offset to its end into new committed parts,
// keeping the journal in step with every part.
// With allocation priority, the allocated ranges are read into the priority cache first and the
// sweep reads through it. The run's provenance names where those bytes come from.
void captureRemainingSource(CaptureRun& run, sources::VolumeSnapshotSet* snapshots) {
    const std::filesystem::path& archiveDir = run.archiveDir;
    const sources::DriveInfo& drive = run.drive;
    const ArchiveOptions& options = run.options;
    CaptureJournal& journal = run.journal;
    std::unique_ptr<sources::BlockSource> opened =
        snapshots ? snapshots->openSource(drive) : sources::openCaptureSource(drive);
    // The blocks an imported image's map marks unfinished are stored as zeros.
    const std::vector<sources::BadRegion> mapRegions = sourceMapRegions(journal);
    if (!mapRegions.empty()) opened = std::make_unique<MaskedBlockSource>(std::move(opened), mapRegions);
    std::unique_ptr<PriorityCacheSource> priorityCache;
    if (options.allocation_priority) {
        priorityCache = runAllocationPriorityPass(run, *opened);
    }
    sources::BlockSource* const source =
        priorityCache ? static_cast<sources::BlockSource*>(priorityCache.get()) : opened.get();
    source->seekTo(journal.raw_committed);
    sources::RegionUnion recorded;
    std::optional<RescueStats> pendingRescue;
    // The source's regions as of the last block compressed: the standard sweep reads ahead on a
    // thread of its own and keeps this in step for the commit callback.
    std::vector<sources::BadRegion> sweptRegions;
    // Every run of a capture compresses and cuts parts as its journal records, which is what the
    // manifest will say.
    const CaptureJournalOptions& settings = journal.options;
    FramedChunkWriter writer(
        ZstdEncoderSettings{settings.compression_level, settings.compression_workers,
                            settings.compression_long_distance, 0, 0},
        settings.frame_span_bytes, archiveDir, settings.chunk_size, settings.image_base_name, journal.source.size_bytes,
        journal.chunks,
        [&journal, &archiveDir](std::uint64_t rawOffset, const std::string& partialName, const std::string& finalName,
                                std::uint64_t intendedRaw) {
            noteInFlightChunk(journal, archiveDir, rawOffset, partialName, finalName, intendedRaw);
        },
        [&](const archive::ChunkRecord& record) {
            // The window's rescue totals join the journal in the same save as its chunk.
            applyPendingRescueStats(journal, pendingRescue);
            recordCommittedChunk(run, sweptRegions, recorded, record);
        });
    // A cancel must not wait for the jobs of a high compression level; it names the step the
    // acquisition's own cancel checks name.
    writer.setCancelStep(options.rescue_mode != RescueMode::None ? "rescue chunk compression" : "imaging");
    logCompression(writer.encoder());
    if (options.rescue_mode != RescueMode::None) {
        runRescueAcquisition(run, *source, writer, pendingRescue);
    } else {
        runStandardAcquisition(run, *source, writer, sweptRegions);
    }
}

}  // namespace

ImagingOutcome capturePayload(CaptureRun& run, const std::function<void()>& afterResumeCheck) {
    const ArchiveOptions& options = run.options;
    CaptureJournal& journal = run.journal;
    if (!journal.chunks.empty()) rehashCommittedParts(run);
    if (afterResumeCheck) afterResumeCheck();

    std::optional<sources::SourceConsistencyGuard> guard;
    const sources::SourceConsistencyReport report = engageSourceGuard(run, guard);

    const std::uint64_t sourceSize = journal.source.size_bytes;
    std::unique_ptr<sources::VolumeSnapshotSet> snapshots;
    const std::size_t snapshotsBefore = journal.snapshots.size();
    if (options.consistency_mode == sources::ConsistencyMode::Snapshot && journal.raw_committed < sourceSize) {
        snapshots = takeSnapshots(run);
    }
    // Where the priority pass's bytes come from: the shadow copies this run took, or the mode
    // the source was read in.
    run.provenance =
        snapshots ? "snapshots:" + std::to_string(snapshotsBefore) + ":" + std::to_string(journal.snapshots.size())
                  : journal.consistency.effective_mode;

    core::emitPhase("imaging", 2, 7);
    const auto started = std::chrono::steady_clock::now();
    run.committedPosition = journal.raw_committed;
    if (journal.raw_committed < sourceSize) captureRemainingSource(run, snapshots.get());
    if (sourceSize != journal.raw_committed || run.committedPosition != sourceSize) {
        throw ToolError("capture ended before the full source size was committed");
    }
    if (options.allocation_priority) finishAllocationPriority(run);

    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
    core::logInfo("Imaging complete: " + core::formatByteSize(run.committedPosition) + " in " +
                  std::to_string(seconds) + "s");
    updateJournalState(run.archiveDir, journal, CaptureState::Finalizing,
                       "raw capture complete; producing recovery metadata");
    if (guard) sources::releaseSourceGuard(*guard);
    return {run.imageHash.finishHex(), report};
}

}  // namespace ovl::capture
