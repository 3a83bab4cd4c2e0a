#include "image/frame_decoder.h"

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_createDCtx_advanced: the decoder's memory comes from us
#include <zstd.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <new>

#include "core/control.h"
#include "base/tool_error.h"
#include "platform/file_read.h"
#include "platform/page_buffer.h"
#include "platform/page_memory.h"

namespace ovl::image {
namespace {

// Frames are written with at most a 128 MiB window; 256 MiB leaves room and bounds memory.
constexpr int kWindowLogLimit = 28;

// The library's allocations carry their size in front; its large history buffer comes from
// huge-page mappings, since touching fresh memory page by page costs more than decoding it.
constexpr std::size_t kAllocationHeader = 64;

void* allocateForDecoder(void*, std::size_t size) {
    if (size > std::numeric_limits<std::size_t>::max() - kAllocationHeader) return nullptr;
    const std::size_t total = size + kAllocationHeader;
    void* base = nullptr;
    if (total >= platform::kMappedBufferBytes) {
        try {
            base = platform::mapZeroedMemory(total);
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
    } else {
        base = std::malloc(total);
        if (base == nullptr) return nullptr;
    }
    *static_cast<std::size_t*>(base) = total;
    return static_cast<std::uint8_t*>(base) + kAllocationHeader;
}

void freeForDecoder(void*, void* address) {
    if (address == nullptr) return;
    void* base = static_cast<std::uint8_t*>(address) - kAllocationHeader;
    const std::size_t total = *static_cast<const std::size_t*>(base);
    if (total >= platform::kMappedBufferBytes) {
        platform::unmapMemory(base, total);
    } else {
        std::free(base);
    }
}

}  // namespace

void FrameDecoder::ContextDeleter::operator()(ZSTD_DCtx_s* context) const { ZSTD_freeDCtx(context); }

FrameDecoder::FrameDecoder() {
    context_.reset(ZSTD_createDCtx_advanced(ZSTD_customMem{allocateForDecoder, freeForDecoder, nullptr}));
    if (!context_) throw ToolError("cannot allocate image decoder");
    if (ZSTD_isError(ZSTD_DCtx_setParameter(context_.get(), ZSTD_d_windowLogMax, kWindowLogLimit))) {
        throw ToolError("cannot bound decoder memory");
    }
    input_.resize(ZSTD_DStreamInSize());
    scratch_.resize(ZSTD_DStreamOutSize());
}

FrameDecoder::~FrameDecoder() = default;

void FrameDecoder::start(const std::filesystem::path& chunkPath, const FrameIndexEntry& frame) {
    active_ = false;
    ZSTD_DCtx_reset(context_.get(), ZSTD_reset_session_only);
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
    produced_ = 0;
    lastResult_ = 1;
    active_ = true;
}

bool FrameDecoder::canReach(const std::filesystem::path& chunkPath, const FrameIndexEntry& frame,
                            std::uint64_t rawOffset) const {
    return active_ && openPath_ == chunkPath && frame_ == frame && produced_ <= rawOffset;
}

void FrameDecoder::abandon() { active_ = false; }

bool FrameDecoder::step(std::uint8_t* destination, std::uint64_t room, std::uint64_t& wrote) {
    if (inputPos_ == inputSize_ && compressedRead_ < frame_.compressed_length) {
        throwIfCancelledAtInterval("decoding image frame");
        const std::uint64_t piece = std::min<std::uint64_t>(input_.size(), frame_.compressed_length - compressedRead_);
        std::size_t got = 0;
        platform::readAt(file_.descriptor(), frame_.compressed_offset + compressedRead_, input_.data(),
                         static_cast<std::size_t>(piece), got);
        if (got != piece) throw ToolError("short read from image frame");
        compressedRead_ += piece;
        inputPos_ = 0;
        inputSize_ = static_cast<std::size_t>(piece);
    }
    ZSTD_inBuffer in{input_.data(), inputSize_, inputPos_};
    ZSTD_outBuffer out{destination != nullptr ? destination : scratch_.data(),
                       static_cast<std::size_t>(std::min<std::uint64_t>(room, destination != nullptr ? room : scratch_.size())),
                       0};
    const std::size_t result = ZSTD_decompressStream(context_.get(), &out, &in);
    if (ZSTD_isError(result)) throw ToolError("damaged image frame");
    const bool progressed = in.pos != inputPos_ || out.pos != 0;
    inputPos_ = in.pos;
    // A call with nothing left to do answers with the next frame's header size: keep the hint of
    // the last call that did something.
    if (progressed) lastResult_ = result;
    wrote = out.pos;
    produced_ += out.pos;
    totalDecoded_ += out.pos;
    if (produced_ > frame_.raw_length) throw ToolError("damaged image frame");
    return progressed || inputPos_ != inputSize_ || compressedRead_ < frame_.compressed_length;
}

void FrameDecoder::decode(std::uint8_t* destination, std::uint64_t length) {
    if (!active_) throw ToolError("damaged image frame");
    try {
        for (std::uint64_t done = 0; done < length;) {
            std::uint64_t wrote = 0;
            if (!step(destination != nullptr ? destination + done : nullptr, length - done, wrote)) {
                throw ToolError("image frame does not match its recorded size");
            }
            done += wrote;
        }
    } catch (...) {
        active_ = false;
        throw;
    }
}

void FrameDecoder::finish() {
    if (!active_) throw ToolError("damaged image frame");
    try {
        // Whatever output remains must fit the recorded size; step throws once it passes it.
        while (true) {
            std::uint64_t wrote = 0;
            if (!step(nullptr, scratch_.size(), wrote)) break;
        }
        if (lastResult_ != 0 || produced_ != frame_.raw_length) {
            throw ToolError("image frame does not match its recorded size");
        }
    } catch (...) {
        active_ = false;
        throw;
    }
    active_ = false;
}

}  // namespace ovl::image
