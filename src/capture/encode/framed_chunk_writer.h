// Turns the raw bytes of a capture into committed chunk parts of zstd frames: a new frame every
// frame span, a new part every chunk size, and a seek table listing exactly the part's frames.
// A part of raw bytes R holds ceil(R / span) frames, none of them empty, as the frame scan of
// readers requires; this class alone keeps that count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "capture/encode/chunk_sink.h"
#include "capture/encode/zstd_encoder.h"

namespace ovl::capture {

class FramedChunkWriter {
public:
    // Opens the first new part (after `committed`, the parts of earlier runs), then creates the
    // encoder. A frame span of 0 gives one frame per part.
    FramedChunkWriter(const ZstdEncoderSettings& encoderSettings, std::uint64_t frameSpan,
                      std::filesystem::path archiveDir, std::uint64_t chunkSize, std::string baseName,
                      std::uint64_t sourceSize, std::vector<archive::ChunkRecord> committed,
                      ChunkInFlightCallback onInFlight, ChunkCommitCallback onCommit);
    FramedChunkWriter(const FramedChunkWriter&) = delete;
    FramedChunkWriter& operator=(const FramedChunkWriter&) = delete;

    // Compresses the next raw bytes of the source, in order. A part that reaches the chunk size
    // is committed, and the next one opened, before this returns; at the source's end the last
    // part stays open for finish.
    void write(const void* data, std::size_t length);
    // Commits the open part early, shorter than the chunk size, and opens the next, so that a
    // pause waits at a durable checkpoint. Does nothing when the open part holds no raw bytes
    // (one was just committed). Only before the source's end: no part can follow it.
    void checkpoint();
    // Ends the last frame and commits the last part. Calls after it do nothing more.
    void finish();

    // The step a cancel names when it ends the encoder's wait for its workers.
    void setCancelStep(std::string step) { encoder_.setCancelStep(std::move(step)); }

    // The encoder's effective settings, for the capture's log line.
    const ZstdEncoder& encoder() const { return encoder_; }
    // Every committed part, those of earlier runs first.
    const std::vector<archive::ChunkRecord>& committed() const { return sink_.committed(); }

private:
    // Raw bytes the current frame can still take before it or the part is full.
    std::uint64_t room() const;
    bool atSourceEnd() const { return sink_.rawOffset() + part_raw_ >= sink_.sourceSize(); }
    // Ends a full frame, or commits a full part and opens the next.
    void closeFull();
    void endFrame();
    // Commits the open part with its frames, the current one last when it holds anything.
    void commitPart();

    // Declared before the encoder: the part is announced before the encoder exists, and the
    // encoder is destroyed first.
    ChunkSink sink_;
    ZstdEncoder encoder_;
    CompressedSink output_;
    std::uint64_t frame_span_;
    // Raw bytes fed into the open part and into the current frame, bytes written for the current
    // frame, and the part's frames finished before it.
    std::uint64_t part_raw_ = 0;
    std::uint64_t frame_raw_ = 0;
    std::uint64_t frame_compressed_ = 0;
    std::vector<ChunkFrame> frames_;
};

}  // namespace ovl::capture
