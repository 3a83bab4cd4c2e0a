// Streaming decoder of one zstd frame of a chunk file that can stop anywhere and continue
// later, so that forward reads inside a frame never decode its start again. It holds the
// library's context (window log at most 28), the open chunk file and the unread input.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "archive/chunk_file.h"
#include "archive/frame_index.h"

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
    void start(const std::filesystem::path& chunkPath, const FrameIndexEntry& frame);
    // Whether the decoder is inside this frame (of this file) and has produced at most `rawOffset`
    // bytes of it.
    bool canReach(const std::filesystem::path& chunkPath, const FrameIndexEntry& frame, std::uint64_t rawOffset) const;
    // Raw bytes of the frame produced so far.
    std::uint64_t produced() const { return produced_; }

    // Decodes the next `length` raw bytes into `destination`, or discards them when it is null.
    // Throws "short read from image frame", "damaged image frame", or "image frame does not
    // match its recorded size" when the frame ends first.
    void decode(std::uint8_t* destination, std::uint64_t length);
    // Decodes the rest of the frame and checks that it ends complete at its recorded size.
    void finish();
    // Forgets the frame (after a failure): the next use must start again.
    void abandon();

    // Raw bytes produced since construction, over all frames.
    std::uint64_t totalDecoded() const { return totalDecoded_; }

private:
    // One decoding step; false when the input is used up and the step made no progress.
    bool step(std::uint8_t* destination, std::uint64_t room, std::uint64_t& wrote);

    struct ContextDeleter {
        void operator()(ZSTD_DCtx_s* context) const;
    };
    std::unique_ptr<ZSTD_DCtx_s, ContextDeleter> context_;
    ChunkFile file_;
    std::filesystem::path openPath_;  // the file open in file_, empty when none
    bool active_ = false;
    FrameIndexEntry frame_;
    std::vector<std::uint8_t> input_;
    std::size_t inputPos_ = 0;
    std::size_t inputSize_ = 0;
    std::uint64_t compressedRead_ = 0;
    std::uint64_t produced_ = 0;
    std::size_t lastResult_ = 0;  // the library's last hint: 0 once a frame is complete
    std::vector<std::uint8_t> scratch_;
    std::uint64_t totalDecoded_ = 0;
};

}  // namespace ovl::image
