#include "capture/capture_payload.h"

#include <chrono>
#include <memory>
#include <optional>

#include "capture/capture_checkpoints.h"
#include "capture/chunk_sink.h"
#include "capture/committed_chunk_replay.h"
#include "capture/masked_block_source.h"
#include "capture/region_union.h"
#include "capture/rescue_acquisition.h"
#include "capture/source_map.h"
#include "capture/standard_acquisition.h"
#include "capture/zstd_encoder.h"
#include "core/digest.h"
#include "core/log.h"
#include "core/porcelain.h"
#include "core/text.h"
#include "base/tool_error.h"
#include "sources/capture_source.h"
#include "sources/consistency_descriptions.h"
#include "sources/volume_snapshot_set.h"

namespace ovl {
namespace fs = std::filesystem;

namespace {

ManifestSnapshotRecord journalSnapshot(const SnapshotRecord& r) {
    return {r.volume, r.mountPaths, r.offset, r.length, r.source, r.takenUtc, r.fromRawOffset, r.bitlocker, r.detail};
}

void logCompression(const ZstdEncoder& encoder) {
    std::string line = "compression: zstd level " + std::to_string(encoder.level()) + ", " +
                       std::to_string(encoder.workers()) + " worker";
    if (encoder.workers() != 1) line += "s";
    line += std::string(", long-distance matching ") + (encoder.longDistance() ? "on" : "off");
    logInfo(line);
}

}  // namespace

void refuseUnavailableCaptureModes(const ArchiveOptions& options) {
    if (options.allocation_priority) {
        throw ToolError("--allocation-priority is not available in this build; capture without it");
    }
}

ImagingOutcome capturePayload(const fs::path& archiveDir, const DriveInfo& drive, const ArchiveOptions& options,
                              CaptureJournal& journal, const std::function<void()>& afterResumeCheck) {
    refuseUnavailableCaptureModes(options);
    Sha256 imageHash;

    if (!journal.chunks.empty()) {
        emitPhase("resume-check", 1, 7);
        ProgressThrottle throttle;
        const std::uint64_t replayed = replayCommittedChunks(
            archiveDir, journal.chunks, [&imageHash](const void* data, std::size_t length) { imageHash.update(data, length); },
            [&throttle](std::uint64_t done, std::uint64_t total) {
                if (!porcelainMode() || total == 0) return;
                const double percent = static_cast<double>(done) * 100.0 / static_cast<double>(total);
                if (throttle.shouldEmit(percent)) emitProgress("resume-check", percent, done, total);
            });
        if (replayed != journal.raw_committed) {
            throw CommittedChunkError("committed chunk replay does not match the journal raw offset");
        }
    }
    if (afterResumeCheck) afterResumeCheck();

    SourceConsistencyReport report;
    std::optional<SourceConsistencyGuard> guard;
    if (!isImageFileSource(drive)) {
        guard.emplace(drive.number, options.consistency_mode);
        report = guard->report();
    } else {
        if (options.consistency_mode == ConsistencyMode::Snapshot) {
            throw ToolError("snapshot consistency does not apply to an image file");
        }
        report.driveNumber = -1;
        report.mode = options.consistency_mode;
        report.modeWord = "image-file";
        report.fullyConsistent = true;
    }
    applySourceGuard(journal, report);
    updateJournalState(archiveDir, journal, CaptureState::Capturing, "source guard acquired");
    if (report.degraded) {
        logWarn("source consistency is degraded: " + journal.consistency.detail);
    } else {
        logInfo("Source consistency: " + report.modeWord);
    }

    const std::uint64_t sourceSize = journal.source.size_bytes;
    std::unique_ptr<VolumeSnapshotSet> snapshots;
    if (options.consistency_mode == ConsistencyMode::Snapshot && journal.raw_committed < sourceSize) {
        snapshots = createSnapshotSet(drive, SnapshotOptions{options.snapshot_unlocked_bitlocker, journal.raw_committed});
        for (const SnapshotRecord& record : snapshots->volumes()) {
            journal.snapshots.push_back(journalSnapshot(record));
            logInfo("Snapshot: " + describeVolumeConsistency(record));
        }
        const std::uint32_t taken = snapshots->shadowCopyCount();
        CaptureConsistencyRecord& c = journal.consistency;
        c.effective_mode = taken > 0 ? "snapshot" : "live";
        c.fully_consistent = false;
        c.degraded = taken == 0;
        c.detail = taken > 0 ? snapshotModeCaveat()
                             : "no volume could be read through a shadow copy; the disk was read live";
        updateJournalState(archiveDir, journal, CaptureState::Capturing,
                           taken > 0 ? "shadow copies taken" : "shadow copies unavailable");
        logInfo("Source consistency: " + c.effective_mode + " -- " + c.detail);
    }

    emitPhase("imaging", 2, 7);
    const auto started = std::chrono::steady_clock::now();
    std::uint64_t committedPosition = journal.raw_committed;

    if (journal.raw_committed < sourceSize) {
        std::unique_ptr<BlockSource> source = snapshots ? snapshots->openSource(drive) : openCaptureSource(drive);
        // The blocks an imported image's map marks unfinished are stored as zeros.
        const std::vector<BadRegion> mapRegions = sourceMapRegions(journal);
        if (!mapRegions.empty()) source = std::make_unique<MaskedBlockSource>(std::move(source), mapRegions);
        source->seekTo(journal.raw_committed);
        RegionUnion recorded;
        std::optional<RescueStats> pendingRescue;
        // The source's regions as of the last block compressed: the standard sweep reads
        // ahead on a thread of its own and keeps this in step for the commit callback.
        std::vector<BadRegion> sweptRegions;
        ChunkSink sink(
            archiveDir, options.chunk_size, "image.img.zst", sourceSize, journal.options.frame_span_bytes,
            journal.chunks,
            [&journal, &archiveDir](std::uint64_t rawOffset, const std::string& partialName,
                                    const std::string& finalName, std::uint64_t intendedRaw) {
                noteInFlightChunk(journal, archiveDir, rawOffset, partialName, finalName, intendedRaw);
            },
            [&](const ChunkRecord& record) {
                // The window's rescue totals join the journal in the same save as its chunk.
                applyPendingRescueStats(journal, pendingRescue);
                recordCommittedChunk(options, drive, sweptRegions, recorded, journal, archiveDir, record);
            });
        ZstdEncoder encoder(ZstdEncoderSettings{options.zstd_level, options.zstd_threads, options.zstd_long, 0, 0});
        logCompression(encoder);
        if (options.rescue_mode != RescueMode::None) {
            runRescueAcquisition(archiveDir, drive, options, *source, encoder, sink, imageHash, journal,
                                 committedPosition, pendingRescue);
        } else {
            runStandardAcquisition(archiveDir, drive, *source, encoder, sink, imageHash, journal, committedPosition,
                                   sweptRegions);
        }
    }

    if (sourceSize != journal.raw_committed || committedPosition != sourceSize) {
        throw ToolError("capture ended before the full source size was committed");
    }

    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
    logInfo("Imaging complete: " + formatByteSize(committedPosition) + " in " + std::to_string(seconds) + "s");
    updateJournalState(archiveDir, journal, CaptureState::Finalizing,
                       "raw capture complete; producing recovery metadata");
    if (guard) releaseSourceGuard(*guard);
    return {imageHash.finishHex(), report};
}

}  // namespace ovl
