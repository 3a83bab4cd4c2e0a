/*
 * Moves the source's blocks, in order, from the read-ahead threads into the chunk writer on the
 * calling thread, until an empty block ends the loop and the writer is finished. Between blocks it
 * serves cancel and pause requests and reports progress.
 */
#include "capture/standard_acquisition.h"

#include <algorithm>

#include "capture/run/capture_checkpoints.h"
#include "core/control.h"
#include "core/porcelain.h"

namespace ovl::capture {

void runStandardAcquisition(CaptureRun& run, sources::BlockSource& source, FramedChunkWriter& writer,
                            std::vector<sources::BadRegion>& sweptRegions) {
    CaptureJournal& journal = run.journal;
    std::uint64_t& committedPosition = run.committedPosition;
    core::ProgressThrottle throttle;
    const std::uint64_t size = source.size();
    // The cap keeps a large limit from turning negative in the signed parameter; 0 stays 0.
    SourceReadAhead reader(
        source, run.imageHash,
        static_cast<std::int32_t>(std::min<std::uint32_t>(journal.options.max_consecutive_block_failures, 0x7FFFFFFF)),
        sweptRegions);

    for (;;) {
        core::throwIfCancelled("imaging");
        const SourceReadAhead::Block block = reader.next();
        if (block.length == 0) {
            writer.finish();
            return;
        }
        writer.write(block.data, static_cast<std::size_t>(block.length));
        committedPosition += block.length;

        // After the last byte a pause is passed over, so the loop goes on to finish.
        if (core::isPauseRequested() && committedPosition < size) {
            writer.checkpoint();
            // Should the wait throw, the reader's destructor still ends the held thread, because
            // stopping overrides the hold.
            reader.holdReading(true);
            pauseAtCheckpoint(run.archiveDir, journal);
            reader.holdReading(false);
        }

        if (core::porcelainMode() && size != 0) {
            const double percent = static_cast<double>(committedPosition) * 100.0 / static_cast<double>(size);
            if (throttle.shouldEmit(percent)) core::emitProgress("imaging", percent, committedPosition, size);
        }
    }
}

}  // namespace ovl::capture
