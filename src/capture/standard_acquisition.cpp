#include "capture/standard_acquisition.h"

#include <algorithm>

#include "capture/capture_checkpoints.h"
#include "core/control.h"
#include "core/porcelain.h"
#include "base/tool_error.h"

namespace ovl {

void endCompressedFrame(ZstdEncoder& encoder, ChunkSink& sink, const CompressedSink& writer) {
    // The frame's last bytes may reach the part after the next frame has begun; its length in
    // the part is known once they have, and nothing of the next frame precedes them.
    const std::uint64_t raw = sink.frame_raw;
    sink.frame_raw = 0;
    encoder.startNextFrame(writer, [&sink, raw] {
        sink.frames.push_back({sink.frame_compressed, raw});
        sink.frame_compressed = 0;
    });
}

void runStandardAcquisition(const std::filesystem::path& archiveDir, const DriveInfo& /*drive*/, BlockSource& source,
                            ZstdEncoder& encoder, ChunkSink& sink, Sha256& imageHash, CaptureJournal& journal,
                            std::uint64_t& committedPosition, std::vector<BadRegion>& sweptRegions) {
    ProgressThrottle throttle;
    const CompressedSink writer = [&sink](const void* data, std::size_t length) {
        sink.writeCompressed(data, length);
    };
    const std::uint64_t size = source.size();
    const std::uint64_t span = sink.frameSpan();
    const std::uint64_t chunkSize = sink.chunkSize();
    SourceReadAhead reader(
        source, imageHash,
        static_cast<std::int32_t>(std::min<std::uint32_t>(journal.options.max_consecutive_block_failures, 0x7FFFFFFF)),
        sweptRegions);

    for (;;) {
        throwIfCancelled("imaging");
        const SourceReadAhead::Block block = reader.next();
        const std::uint64_t n = block.length;
        if (n == 0) {
            encoder.finish(writer);
            sink.commitChunk();
            return;
        }

        std::uint64_t fed = 0;
        while (fed < n) {
            // A full frame is always ended below before more bytes arrive; never feed it more.
            if (span != 0 && sink.frame_raw >= span) endCompressedFrame(encoder, sink, writer);
            std::uint64_t piece = n - fed;
            if (span != 0) piece = std::min(piece, span - sink.frame_raw);
            encoder.compress(block.data + fed, static_cast<std::size_t>(piece), writer);
            sink.part_raw += piece;
            sink.frame_raw += piece;
            fed += piece;
            if (span != 0 && sink.frame_raw >= span && committedPosition + fed < size) {
                if (fed == n) break;  // the part-boundary decision below ends this frame
                endCompressedFrame(encoder, sink, writer);
            }
        }
        committedPosition += n;

        bool committedNow = false;
        if (sink.part_raw < chunkSize || committedPosition >= size) {
            if (span != 0 && sink.frame_raw >= span && committedPosition < size) endCompressedFrame(encoder, sink, writer);
        } else {
            encoder.restartFrame(writer);
            sink.commitChunk();
            sink.openNextChunk();
            committedNow = true;
        }

        if (isPauseRequested() && committedPosition < size) {
            if (!committedNow) {
                // Only a frame holding raw bytes is ended: a part's frame count must stay
                // ceil(raw bytes / span) for the frame scan that readers rely on. A frame ended
                // just before is completed either way.
                if (sink.frame_raw != 0) {
                    encoder.restartFrame(writer);
                } else {
                    encoder.settle(writer);
                }
                sink.commitChunk();
                sink.openNextChunk();
            }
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
