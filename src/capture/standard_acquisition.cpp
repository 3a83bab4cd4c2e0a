#include "capture/standard_acquisition.h"

#include <algorithm>

#include "capture/journal/capture_checkpoints.h"
#include "core/control.h"
#include "core/porcelain.h"

namespace ovl {

void runStandardAcquisition(const std::filesystem::path& archiveDir, const DriveInfo& /*drive*/, BlockSource& source,
                            FramedChunkWriter& writer, Sha256& imageHash, CaptureJournal& journal,
                            std::uint64_t& committedPosition, std::vector<BadRegion>& sweptRegions) {
    ProgressThrottle throttle;
    const std::uint64_t size = source.size();
    SourceReadAhead reader(
        source, imageHash,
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
            pauseAtCheckpoint(archiveDir, journal);
            reader.holdReading(false);
        }

        if (porcelainMode() && size != 0) {
            const double percent = static_cast<double>(committedPosition) * 100.0 / static_cast<double>(size);
            if (throttle.shouldEmit(percent)) emitProgress("imaging", percent, committedPosition, size);
        }
    }
}

}  // namespace ovl
