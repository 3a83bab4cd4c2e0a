// The rescue path of a capture: each chunk-sized window of the source is rescued into the spool
// first, then hashed, compressed and committed as one chunk whose rescue statistics reach the
// journal with that commit.
#pragma once

#include <optional>

#include "capture/encode/framed_chunk_writer.h"
#include "capture/journal/capture_journal.h"
#include "capture/rescue/rescue_window.h"
#include "capture/run/capture_run.h"
#include "sources/block_source.h"

namespace ovl::capture {

// Captures the source from the run's committed position to its end, one window per chunk,
// advancing the committed position and the image hash as bytes are compressed. Each window's statistics are left in
// `pendingStats` for the writer's commit callback (applyPendingRescueStats). A pause requested
// during the passes waits at the capture's checkpoint and the passes then go on where they were.
// The writer's chunk size must be the options' chunk size: each window fills one part.
void runRescueAcquisition(CaptureRun& run, sources::BlockSource& source, FramedChunkWriter& writer,
                          std::optional<RescueStats>& pendingStats);

// Adds a committed window's statistics to the journal's [rescue] totals and its unresolved
// sectors to the read errors, then empties the slot. Nothing happens when the slot is empty.
void applyPendingRescueStats(CaptureJournal& journal, std::optional<RescueStats>& pendingStats);

}  // namespace ovl::capture
