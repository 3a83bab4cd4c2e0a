#include "image/frame_decoder.h"

#define ZSTD_STATIC_LINKING_ONLY  // the buffer-less API: blocks are decoded into our own history
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/tool_error.h"
#include "core/control.h"
#include "platform/file_read.h"

namespace ovl::image {
namespace {

// Frames are written with at most a 128 MiB window; 256 MiB leaves room and bounds memory.
constexpr int kWindowLogLimit = 28;
// Compressed bytes read at a time: a whole block (at most 128 KiB and its header) always fits.
constexpr std::size_t kInputBytes = std::size_t{256} << 10;
// The history never shrinks below this, so that even a frame of nothing has room to decode into.
constexpr std::size_t kSmallestHistory = 4096;
// The library may write past a block's end (copies in whole words, literals kept ahead of the
// output) as far as one block and this much: bytes of the previous lap there are not kept.
constexpr std::size_t kOverwriteSlack = 64;

[[noreturn]] void throwDamaged() { throw ToolError("damaged image frame"); }

}  // namespace

void FrameDecoder::ContextDeleter::operator()(ZSTD_DCtx_s* context) const { ZSTD_freeDCtx(context); }

FrameDecoder::FrameDecoder() {
    context_.reset(ZSTD_createDCtx());
    if (!context_) throw ToolError("cannot allocate image decoder");
    // The limit the frame header is held to below as well, since blocks go into our history.
    if (ZSTD_isError(ZSTD_DCtx_setParameter(context_.get(), ZSTD_d_windowLogMax, kWindowLogLimit))) {
        throw ToolError("cannot bound decoder memory");
    }
    input_.resize(kInputBytes);
}

FrameDecoder::~FrameDecoder() = default;

void FrameDecoder::start(const std::filesystem::path& chunkPath, const archive::FrameIndexEntry& frame) {
    active_ = false;
    historyValid_ = false;
    if (openPath_ != chunkPath) {
        openPath_.clear();
        if (!file_.open(chunkPath)) throw ToolError("cannot open image frame");
        openPath_ = chunkPath;
    }
    if (frame.compressed_offset > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        throw ToolError("cannot open image frame");
    }
    frame_ = frame;
    inputPos_ = inputSize_ = 0;
    compressedRead_ = 0;
    frameStarted_ = false;
    frameEnded_ = false;
    ringAt_ = 0;
    lapStart_ = 0;
    previousLapStart_ = 0;
    previousLapEnd_ = 0;
    decoded_ = 0;
    produced_ = 0;
    active_ = true;
    historyValid_ = true;
}

bool FrameDecoder::canReach(const std::filesystem::path& chunkPath, const archive::FrameIndexEntry& frame,
                            std::uint64_t rawOffset) const {
    return active_ && openPath_ == chunkPath && frame_ == frame && produced_ <= rawOffset;
}

void FrameDecoder::abandon() {
    active_ = false;
    historyValid_ = false;
}

bool FrameDecoder::fillInput(std::size_t bytes) {
    if (inputSize_ - inputPos_ >= bytes) return true;
    std::memmove(input_.data(), input_.data() + inputPos_, inputSize_ - inputPos_);
    inputSize_ -= inputPos_;
    inputPos_ = 0;
    while (inputSize_ < bytes && compressedRead_ < frame_.compressed_length) {
        core::throwIfCancelledAtInterval("decoding image frame");
        const std::uint64_t piece =
            std::min<std::uint64_t>(input_.size() - inputSize_, frame_.compressed_length - compressedRead_);
        std::size_t got = 0;
        platform::readAt(file_.descriptor(), frame_.compressed_offset + compressedRead_, input_.data() + inputSize_,
                         static_cast<std::size_t>(piece), got);
        if (got != piece) throw ToolError("short read from image frame");
        compressedRead_ += piece;
        inputSize_ += static_cast<std::size_t>(piece);
    }
    return inputSize_ >= bytes;
}

bool FrameDecoder::beginZstdFrame() {
    const std::uint64_t left = (inputSize_ - inputPos_) + (frame_.compressed_length - compressedRead_);
    fillInput(static_cast<std::size_t>(std::min<std::uint64_t>(left, ZSTD_FRAMEHEADERSIZE_MAX)));
    ZSTD_frameHeader header{};
    const std::size_t result = ZSTD_getFrameHeader(&header, input_.data() + inputPos_, inputSize_ - inputPos_);
    if (ZSTD_isError(result)) throwDamaged();
    if (result != 0) return false;
    // A skippable frame yields nothing: passed over whole, header and content.
    if (header.frameType == ZSTD_skippableFrame) return skip(ZSTD_SKIPPABLEHEADERSIZE + header.frameContentSize);
    if (header.windowSize > (std::uint64_t{1} << kWindowLogLimit)) throwDamaged();
    if (ZSTD_isError(ZSTD_decompressBegin(context_.get()))) throwDamaged();
    // Room for the window and two blocks besides: a block decoded at the ring's start never
    // overwrites history that the window still reaches.
    blockSizeMax_ = header.blockSizeMax;
    const std::size_t needed =
        std::max(kSmallestHistory, static_cast<std::size_t>(header.windowSize) + 2 * blockSizeMax_ + kOverwriteSlack);
    if (ring_.size() < needed) {
        ring_ = platform::PageBuffer(needed);
        ringAt_ = 0;
        lapStart_ = decoded_;
        previousLapEnd_ = 0;
    }
    frameStarted_ = true;
    frameEnded_ = false;
    return true;
}

bool FrameDecoder::step() {
    if (!frameStarted_) {
        if (inputPos_ == inputSize_ && compressedRead_ == frame_.compressed_length) return false;
        return beginZstdFrame();
    }
    const std::size_t need = ZSTD_nextSrcSizeToDecompress(context_.get());
    const ZSTD_nextInputType_e kind = ZSTD_nextInputType(context_.get());
    // A block never needs more than the input holds (the library refuses larger ones first).
    if (need > input_.size()) throwDamaged();
    if (!fillInput(need)) return false;
    if ((kind == ZSTDnit_block || kind == ZSTDnit_lastBlock) && ring_.size() - ringAt_ < blockSizeMax_) {
        // The next lap starts: the previous one's bytes stay readable until they are overwritten.
        previousLapStart_ = lapStart_;
        previousLapEnd_ = ringAt_;
        lapStart_ = decoded_;
        ringAt_ = 0;
    }
    const std::size_t wrote = ZSTD_decompressContinue(context_.get(), ring_.get() + ringAt_, ring_.size() - ringAt_,
                                                      input_.data() + inputPos_, need);
    if (ZSTD_isError(wrote)) throwDamaged();
    inputPos_ += need;
    ringAt_ += wrote;
    decoded_ += wrote;
    totalDecoded_ += wrote;
    if (decoded_ > frame_.raw_length) throwDamaged();
    if (ZSTD_nextSrcSizeToDecompress(context_.get()) == 0) {
        frameStarted_ = false;
        frameEnded_ = true;
    }
    return true;
}

bool FrameDecoder::skip(std::uint64_t length) {
    const std::uint64_t buffered = std::min<std::uint64_t>(length, inputSize_ - inputPos_);
    inputPos_ += static_cast<std::size_t>(buffered);
    const std::uint64_t rest = length - buffered;
    if (rest > frame_.compressed_length - compressedRead_) {
        compressedRead_ = frame_.compressed_length;
        return false;
    }
    compressedRead_ += rest;
    frameEnded_ = true;
    return true;
}

const std::uint8_t* FrameDecoder::historyAt(std::uint64_t rawOffset, std::uint64_t& run) const {
    if (rawOffset >= lapStart_ && rawOffset < decoded_) {
        run = decoded_ - rawOffset;
        return ring_.get() + (rawOffset - lapStart_);
    }
    // What the current lap has not overwritten of the one before, nor may overwrite next.
    const std::uint64_t previousEnd = previousLapStart_ + previousLapEnd_;
    const std::uint64_t kept = std::uint64_t{ringAt_} + ZSTD_BLOCKSIZE_MAX + kOverwriteSlack;
    if (previousLapEnd_ > kept && rawOffset >= previousLapStart_ + kept && rawOffset < previousEnd) {
        run = previousEnd - rawOffset;
        return ring_.get() + (rawOffset - previousLapStart_);
    }
    return nullptr;
}

std::uint64_t FrameDecoder::historyKept() const {
    // Less a lap's unused end, the stretch the next block may overwrite, and a block decoded
    // past what was handed over.
    const std::uint64_t lost = 3 * std::uint64_t{ZSTD_BLOCKSIZE_MAX} + kOverwriteSlack;
    return ring_.size() > lost ? ring_.size() - lost : 0;
}

std::uint64_t FrameDecoder::takeDecoded(std::uint8_t* destination, std::uint64_t length) {
    std::uint64_t run = 0;
    const std::uint8_t* from = historyAt(produced_, run);
    if (from == nullptr) throwDamaged();
    const std::uint64_t n = std::min(run, length);
    if (destination != nullptr) std::memcpy(destination, from, static_cast<std::size_t>(n));
    produced_ += n;
    return n;
}

std::uint64_t FrameDecoder::copyRecent(const archive::FrameIndexEntry& frame, std::uint64_t rawOffset,
                                       std::uint8_t* destination, std::uint64_t length) const {
    if (!historyValid_ || !(frame_ == frame)) return 0;
    std::uint64_t run = 0;
    const std::uint8_t* from = historyAt(rawOffset, run);
    if (from == nullptr) return 0;
    const std::uint64_t n = std::min(run, length);
    std::memcpy(destination, from, static_cast<std::size_t>(n));
    return n;
}

void FrameDecoder::decode(std::uint8_t* destination, std::uint64_t length) {
    if (!active_) throwDamaged();
    try {
        for (std::uint64_t done = 0; done < length;) {
            if (decoded_ > produced_) {
                done += takeDecoded(destination != nullptr ? destination + done : nullptr, length - done);
            } else if (!step()) {
                throw ToolError("image frame does not match its recorded size");
            }
        }
    } catch (...) {
        abandon();
        throw;
    }
}

void FrameDecoder::finish() {
    if (!active_) throwDamaged();
    try {
        // Whatever output remains must fit the recorded size; step throws once it passes it.
        do {
            produced_ = decoded_;
        } while (step());
        if (frameStarted_ || !frameEnded_ || produced_ != frame_.raw_length) {
            throw ToolError("image frame does not match its recorded size");
        }
    } catch (...) {
        abandon();
        throw;
    }
    active_ = false;
}

}  // namespace ovl::image
