/*
 * Carries the capture journal from one saved state to the next while parts are written. Each part
 * is announced by noteInFlightChunk and settled by recordCommittedChunk, and in between the
 * journal holds an active transaction. Callers fill in the journal first and then let
 * updateJournalState save it, so related changes reach the disk together. applySourceGuard is the
 * exception: it changes the journal in memory and leaves saving to its caller.
 */
#include "capture/run/capture_checkpoints.h"

#include "archive/archive_status.h"
#include "capture/journal/journal_writer.h"
#include "core/control.h"
#include "core/log.h"
#include "core/porcelain.h"
#include "core/text.h"
#include "core/time_text.h"

namespace ovl::capture {

void updateJournalState(const std::filesystem::path& archiveDir, CaptureJournal& journal, CaptureState state,
                        std::string_view detail) {
    journal.state = state;
    journal.state_detail = std::string(detail);
    journal.updated_utc = core::utcTimestampNow();
    saveCaptureJournal(archiveDir, journal);
}

void noteInFlightChunk(CaptureJournal& journal, const std::filesystem::path& archiveDir, std::uint64_t rawOffset,
                       const std::string& partialName, const std::string& finalName, std::uint64_t intendedRaw) {
    CaptureTransaction& t = journal.transaction;
    t.active = true;
    // Counts from 1: with three committed chunks the next is 4. The list grows only on commit, so
    // a part begun again after an interruption gets the same number.
    t.sequence = journal.chunks.size() + 1;
    t.raw_offset = rawOffset;
    t.intended_raw_bytes = intendedRaw;
    t.partial_filename = partialName;
    t.final_filename = finalName;
    updateJournalState(archiveDir, journal, CaptureState::Capturing, "capturing " + finalName);
}

void recordCommittedChunk(CaptureRun& run, const std::vector<sources::BadRegion>& sourceRegions,
                          sources::RegionUnion& recorded, const archive::ChunkRecord& record) {
    CaptureJournal& journal = run.journal;
    // With a rescue mode or a list of known bad regions, this function adds no read errors to the
    // journal.
    if (run.options.rescue_mode == RescueMode::None && run.drive.knownBadRegions.empty()) {
        // A region the source extended after an earlier commit is journalled in its new part
        // only, so the journal's regions always add up to everything that was zero-filled.
        for (const sources::BadRegion& region : sourceRegions) {
            // If bytes 1000 to 1999 are already recorded and the region now spans 1000 to 2999,
            // only 2000 to 2999 is journalled.
            for (const sources::BadRegion& fresh : recorded.add(region)) {
                journal.addReadError(fresh, 1, "unresolved after immediate sector retry");
            }
        }
    }
    // The chunk, the new total and the cleared transaction go out in one save. Saved separately, a
    // crash in between could leave a finished part still marked in flight, or one the journal does
    // not list.
    journal.chunks.push_back(record);
    journal.raw_committed += record.raw_covered;
    journal.transaction = CaptureTransaction{};
    updateJournalState(run.archiveDir, journal, CaptureState::Capturing, "committed " + record.filename);
    // Sent after the save, so a listener is not told of a position the journal lacks.
    core::emitCaptureState("checkpoint", run.archiveDir, journal.raw_committed);
}

void pauseAtCheckpoint(const std::filesystem::path& archiveDir, CaptureJournal& journal) {
    updateJournalState(archiveDir, journal, CaptureState::Paused, "paused at a durable capture checkpoint");
    archive::writeArchiveStatus(archiveDir, "paused", "resume this process or use the resume command later");
    core::emitCaptureState("paused", archiveDir, journal.raw_committed);
    core::logInfo("Capture paused safely at " + core::formatByteSize(journal.raw_committed));
    // The journal says Paused for the whole wait. If the wait ends in an exception, the lines
    // below are skipped and that state stays on disk for a later resume.
    core::waitForResume("paused capture");
    updateJournalState(archiveDir, journal, CaptureState::Capturing, "capture resumed");
    archive::writeArchiveStatus(archiveDir, "in_progress", "capture resumed");
    core::emitCaptureState("running", archiveDir, journal.raw_committed);
}

void applySourceGuard(CaptureJournal& journal, const sources::SourceConsistencyReport& report) {
    CaptureConsistencyRecord& c = journal.consistency;
    c.requested_mode = sources::consistencyModeName(report.mode);
    c.effective_mode = report.modeWord;
    c.volumes_discovered = report.volumesDiscovered;
    // The report's counts are signed. A plain cast would turn -1 into 4294967295, so negative
    // counts are recorded as 0.
    c.volumes_locked = static_cast<std::uint32_t>(report.volumesLocked < 0 ? 0 : report.volumesLocked);
    c.volumes_dismounted = static_cast<std::uint32_t>(report.volumesDismounted < 0 ? 0 : report.volumesDismounted);
    c.fully_consistent = report.fullyConsistent;
    c.degraded = report.degraded;
    std::string detail;
    for (const std::string& note : report.notes) {
        if (!detail.empty()) detail += "; ";
        detail += note;
    }
    // Replaces any earlier detail; notes "a" and "b" become "a; b", and no notes leave it empty.
    c.detail = detail;
}

}  // namespace ovl::capture
