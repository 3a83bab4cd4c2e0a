// The journal steps of a running capture: every state change reaches "capture-state.toml"
// before the step that depends on it, so a crash at any instant leaves a journal a resume can
// trust.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive_manifest.h"
#include "capture/journal/capture_journal.h"
#include "capture/run/capture_run.h"
#include "sources/block_source.h"
#include "sources/region_union.h"
#include "sources/source_consistency_guard.h"

namespace ovl::capture {

// Sets state, detail and updated_utc and saves the journal.
void updateJournalState(const std::filesystem::path& archiveDir, CaptureJournal& journal, CaptureState state,
                        std::string_view detail);

// Before a part's file exists: the journal names it as the chunk in flight.
void noteInFlightChunk(CaptureJournal& journal, const std::filesystem::path& archiveDir, std::uint64_t rawOffset,
                       const std::string& partialName, const std::string& finalName, std::uint64_t intendedRaw);

// After a part was renamed to its final name: the source's new unreadable bytes (its regions as
// of the part's last block) become read errors of the run's journal (only what `recorded` does
// not cover yet), the chunk is appended, the transaction is cleared, the journal saved and a
// "checkpoint" event sent.
void recordCommittedChunk(CaptureRun& run, const std::vector<sources::BadRegion>& sourceRegions,
                          sources::RegionUnion& recorded, const archive::ChunkRecord& record);

// Right after a commit: records the pause, waits for the resume marker, records the resume.
// A cancel while waiting throws CancelledError.
void pauseAtCheckpoint(const std::filesystem::path& archiveDir, CaptureJournal& journal);

// Copies the guard's report into the journal's [consistency] table.
void applySourceGuard(CaptureJournal& journal, const sources::SourceConsistencyReport& report);

}  // namespace ovl::capture
