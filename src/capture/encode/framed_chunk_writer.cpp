#include "capture/encode/framed_chunk_writer.h"

#include <algorithm>
#include <utility>

namespace ovl::capture {

FramedChunkWriter::FramedChunkWriter(const ZstdEncoderSettings& encoderSettings, std::uint64_t frameSpan,
                                     std::filesystem::path archiveDir, std::uint64_t chunkSize, std::string baseName,
                                     std::uint64_t sourceSize, std::vector<archive::ChunkRecord> committed,
                                     ChunkInFlightCallback onInFlight, ChunkCommitCallback onCommit)
    : sink_(std::move(archiveDir), chunkSize, std::move(baseName), sourceSize, std::move(committed),
            std::move(onInFlight), std::move(onCommit)),
      encoder_(encoderSettings),
      output_([this](const void* data, std::size_t length) {
          sink_.writeCompressed(data, length);
          frame_compressed_ += length;
      }),
      frame_span_(frameSpan) {}

std::uint64_t FramedChunkWriter::room() const {
    const std::uint64_t partLeft = sink_.chunkSize() - part_raw_;
    return frame_span_ != 0 ? std::min(partLeft, frame_span_ - frame_raw_) : partLeft;
}

void FramedChunkWriter::write(const void* data, std::size_t length) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (length > 0) {
        // Only bytes beyond the source's end meet a full frame or part here; the sink refuses
        // a part beyond it.
        if (room() == 0) closeFull();
        const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(length, room()));
        encoder_.compress(bytes, piece, output_);
        part_raw_ += piece;
        frame_raw_ += piece;
        bytes += piece;
        length -= piece;
        // The source's last frame and part are left to finish.
        if (room() == 0 && !atSourceEnd()) closeFull();
    }
}

void FramedChunkWriter::closeFull() {
    if (part_raw_ < sink_.chunkSize()) {
        endFrame();
        return;
    }
    encoder_.restartFrame(output_);
    commitPart();
    sink_.openNextChunk();
}

void FramedChunkWriter::endFrame() {
    // The frame's last bytes may reach the part after the next frame has begun; its length in
    // the part is known once they have, and nothing of the next frame precedes them.
    const std::uint64_t raw = std::exchange(frame_raw_, 0);
    encoder_.startNextFrame(output_, [this, raw] {
        frames_.push_back({frame_compressed_, raw});
        frame_compressed_ = 0;
    });
}

void FramedChunkWriter::checkpoint() {
    if (part_raw_ == 0) return;
    // Only a frame holding raw bytes is ended: ending the empty frame that follows one just
    // ended would add a frame of no raw bytes. The one just ended is completed either way.
    if (frame_raw_ != 0) {
        encoder_.restartFrame(output_);
    } else {
        encoder_.settle(output_);
    }
    commitPart();
    sink_.openNextChunk();
}

void FramedChunkWriter::finish() {
    encoder_.finish(output_);
    commitPart();
}

void FramedChunkWriter::commitPart() {
    if (frame_compressed_ != 0 || frame_raw_ != 0) frames_.push_back({frame_compressed_, frame_raw_});
    sink_.commitChunk(part_raw_, frames_);
    part_raw_ = 0;
    frame_raw_ = 0;
    frame_compressed_ = 0;
    frames_.clear();
}

}  // namespace ovl::capture
