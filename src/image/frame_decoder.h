// Streaming decoder of one zstd frame of a chunk file that can stop anywhere and continue
// later, so that forward reads inside a frame never decode its start again. It holds the
// library's context (window at most 256 MiB), the open chunk file, the unread input and the
// frame's history: a ring of the window's size into which each block is decoded, so that the
// last window's worth of the frame's bytes can still be served after the frame was decoded (a
// window the cache could not keep needs no second decode of the frame). The ring is kept from
// frame to frame, so its memory is touched fresh only once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "archive/chunk_file.h"
#include "archive/frame_index.h"
#include "platform/page_buffer.h"

struct ZSTD_DCtx_s;

namespace ovl::image {

class FrameDecoder {
public:
    // Creates the context: "cannot allocate image decoder", "cannot bound decoder memory".
    FrameDecoder();
    ~FrameDecoder();
    FrameDecoder(const FrameDecoder&) = delete;
    FrameDecoder& operator=(const FrameDecoder&) = delete;

    // Starts `frame` of `chunkPath` from its first byte: "cannot open image frame".
    void start(const std::filesystem::path& chunkPath, const archive::FrameIndexEntry& frame);
    // Whether the decoder is inside this frame (of this file) and has produced at most `rawOffset`
    // bytes of it.
    bool canReach(const std::filesystem::path& chunkPath, const archive::FrameIndexEntry& frame,
                  std::uint64_t rawOffset) const;
    // Whether the decoder is inside this frame (of this file), started and not yet finished.
    bool isInside(const std::filesystem::path& chunkPath, const archive::FrameIndexEntry& frame) const {
        return canReach(chunkPath, frame, produced_);
    }
    // Raw bytes of the frame produced so far.
    std::uint64_t produced() const { return produced_; }

    // Decodes the next `length` raw bytes into `destination`, or discards them when it is null.
    // Throws "short read from image frame", "damaged image frame", or "image frame does not
    // match its recorded size" when the frame ends first.
    void decode(std::uint8_t* destination, std::uint64_t length);
    // Decodes the rest of the frame and checks that it ends complete at its recorded size.
    void finish();
    // Forgets the frame (after a failure): the next use must start again, and nothing of it is
    // served from the history.
    void abandon();

    // Copies from the history the frame's bytes from `rawOffset` (counted from the frame's
    // start) on, at most `length` and no further than what was decoded: the count copied, 0
    // when the history no longer (or never) held `rawOffset` of this frame (of this chunk).
    std::uint64_t copyRecent(const archive::FrameIndexEntry& frame, std::uint64_t rawOffset, std::uint8_t* destination,
                             std::uint64_t length) const;

    // How many of the last bytes decoded the history is sure to hold, whatever frame comes.
    std::uint64_t historyKept() const;

    // Raw bytes produced since construction, over all frames.
    std::uint64_t totalDecoded() const { return totalDecoded_; }
    // Memory the history holds.
    std::uint64_t historyBytes() const { return ring_.size(); }

private:
    // Reads input until `bytes` unread ones lie together; false when the frame's bytes ran out.
    bool fillInput(std::size_t bytes);
    // One step of the library (a header, a block or the checksum) into the history; false when
    // the frame's compressed bytes are used up.
    bool step();
    // Passes over the next `length` compressed bytes without reading them; false when the
    // frame's bytes end first.
    bool skip(std::uint64_t length);
    // Begins the zstd frame whose header is next in the input (or passes over a skippable one);
    // false when it is cut short.
    bool beginZstdFrame();
    // Hands over the next decoded bytes of the history that were not handed over yet.
    std::uint64_t takeDecoded(std::uint8_t* destination, std::uint64_t length);
    // Where the frame's byte `rawOffset` lies in the history, or nullptr; `run` is how many
    // bytes from there lie together.
    const std::uint8_t* historyAt(std::uint64_t rawOffset, std::uint64_t& run) const;

    struct ContextDeleter {
        void operator()(ZSTD_DCtx_s* context) const;
    };
    std::unique_ptr<ZSTD_DCtx_s, ContextDeleter> context_;
    archive::ChunkFile file_;
    std::filesystem::path openPath_;  // the file open in file_, empty when none
    bool active_ = false;
    bool historyValid_ = false;  // the history holds bytes of frame_ in openPath_
    archive::FrameIndexEntry frame_;
    std::vector<std::uint8_t> input_;
    std::size_t inputPos_ = 0;
    std::size_t inputSize_ = 0;
    std::uint64_t compressedRead_ = 0;
    bool frameStarted_ = false;  // the library is inside a zstd frame
    bool frameEnded_ = false;    // the last zstd frame of the entry ended complete
    std::size_t blockSizeMax_ = 0;
    // The history: the ring and where each lap's bytes lie. The current lap holds the frame's
    // bytes [lapStart_, decoded_) at ring[0, ringAt_); the one before it held [previousLapStart_,
    // previousLapStart_ + previousLapEnd_) at ring[0, previousLapEnd_), of which what lies from
    // ringAt_ on is still there.
    platform::PageBuffer ring_;
    std::size_t ringAt_ = 0;
    std::uint64_t lapStart_ = 0;
    std::uint64_t previousLapStart_ = 0;
    std::size_t previousLapEnd_ = 0;
    std::uint64_t decoded_ = 0;   // raw bytes of the frame decoded into the history
    std::uint64_t produced_ = 0;  // of those, the ones handed over
    std::uint64_t totalDecoded_ = 0;
};

}  // namespace ovl::image
