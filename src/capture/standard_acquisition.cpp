#include "capture/standard_acquisition.h"

#include <algorithm>

#include "capture/run/capture_checkpoints.h"
#include "core/control.h"
#include "core/porcelain.h"

namespace ovl {

void runStandardAcquisition(CaptureRun& run, BlockSource& source, FramedChunkWriter& writer,
                            std::vector<BadRegion>& sweptRegions) {
    CaptureJournal& journal = run.journal;
    std::uint64_t& committedPosition = run.committedPosition;
    ProgressThrottle throttle;
    const std::uint64_t size = source.size();
    SourceReadAhead reader(
        source, run.imageHash,
        static_cast<std::int32_t>(std::min<std::uint32_t>(journal.options.max_consecutive_block_failures, 0x7FFFFFFF)),
        sweptRegions);

    for (;;) {
        throwIfCancelled("imaging");
        const SourceReadAhead::Block block = reader.next();
        if (block.length == 0) {
            writer.finish();
            return;
        }
        writer.write(block.data, static_cast<std::size_t>(block.length));
        committedPosition += block.length;

        if (isPauseRequested() && committedPosition < size) {
            writer.checkpoint();
            reader.holdReading(true);
            pauseAtCheckpoint(run.archiveDir, journal);
            reader.holdReading(false);
        }

        if (porcelainMode() && size != 0) {
            const double percent = static_cast<double>(committedPosition) * 100.0 / static_cast<double>(size);
            if (throttle.shouldEmit(percent)) emitProgress("imaging", percent, committedPosition, size);
        }
    }
}

}  // namespace ovl
