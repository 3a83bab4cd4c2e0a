#include "capture/encode/zstd_encoder.h"

// The frame-overlap polling asks the library how much output is ready without waiting.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "base/tool_error.h"
#include "core/control.h"

namespace ovl::capture {
namespace {

constexpr std::int32_t kDefaultJobSize = 16 * 1024 * 1024;
constexpr auto kWorkerPoll = std::chrono::milliseconds(1);
// The library's "force enable" and "do not use" switches (ZSTD_ps_enable, ZSTD_ps_disable);
// 0 would be "auto", which lets the library decide by itself.
constexpr int kSwitchEnable = 1;
constexpr int kSwitchDisable = 2;
// Input copied for the call thread at a time.
constexpr std::size_t kStagingBytes = std::size_t{1} << 20;

std::string errorName(std::size_t code) { return ZSTD_getErrorName(code); }

}  // namespace

LongMatchingMode parseLongMatchingMode(std::string_view word) {
    if (word == "auto") return LongMatchingMode::Auto;
    if (word == "on") return LongMatchingMode::On;
    if (word == "off") return LongMatchingMode::Off;
    throw ToolError("invalid long-distance matching mode '" + std::string(word) + "' (expected auto, on, or off)");
}

std::int32_t compressionWorkersFor(unsigned hardwareThreads) {
    if (hardwareThreads == 0) return 1;
    return static_cast<std::int32_t>(std::clamp(hardwareThreads - 1, 1u, 8u));
}

std::int32_t defaultCompressionWorkers() { return compressionWorkersFor(std::thread::hardware_concurrency()); }

void setEncoderParameter(ZSTD_CCtx_s* stream, int parameter, int value, std::string_view name) {
    const std::size_t rc = ZSTD_CCtx_setParameter(stream, static_cast<ZSTD_cParameter>(parameter), value);
    if (ZSTD_isError(rc)) {
        throw ToolError("ZSTD_CCtx_setParameter(" + std::string(name) + "): " + errorName(rc));
    }
}

ZstdEncoder::ZstdEncoder(const ZstdEncoderSettings& settings)
    : settings_(settings), pool_(nullptr, [](POOL_ctx_s* pool) { ZSTD_freeThreadPool(pool); }) {
    if (settings.workers < 0) throw ToolError("compression worker count cannot be negative");
    // Left at 0, the library would choose its own level and no workers, not what the journal and
    // the manifest record.
    if (settings.level == 0 || settings.workers == 0) {
        throw ToolError("ZstdEncoder: a compression level or worker count of 0 chooses nothing");
    }
    stream_ = createStream();
    // Room for a whole job's output, so that a finished job hands all of it over in one call
    // and its buffer goes back to the library at once.
    const std::size_t jobOutput =
        settings_.workers > 1 ? ZSTD_compressBound(static_cast<std::size_t>(settings_.job_size != 0 ? settings_.job_size
                                                                                                    : kDefaultJobSize))
                              : 0;
    out_ = platform::PageBuffer(std::max(ZSTD_CStreamOutSize(), jobOutput));
}

ZSTD_CCtx_s* ZstdEncoder::createStream() {
    const ZSTD_customMem memory{&CompressionMemory::allocate, &CompressionMemory::release, memory_.get()};
    ZSTD_CCtx_s* stream = ZSTD_createCStream_advanced(memory);
    if (stream == nullptr) throw ToolError("ZSTD_createCStream failed");
    try {
        setEncoderParameter(stream, ZSTD_c_compressionLevel, settings_.level, "level");
        // Streamed frames never learn their size in advance, so the library writes no content
        // size into them whatever this flag says; the checksum is what each frame carries.
        setEncoderParameter(stream, ZSTD_c_contentSizeFlag, 1, "contentSize");
        setEncoderParameter(stream, ZSTD_c_checksumFlag, 1, "checksum");
        setEncoderParameter(stream, ZSTD_c_enableLongDistanceMatching,
                            settings_.long_distance ? kSwitchEnable : kSwitchDisable, "longDistanceMatching");
        if (settings_.window_log != 0) {
            setEncoderParameter(stream, ZSTD_c_windowLog, settings_.window_log, "windowLog");
        }
        if (settings_.workers > 1) {
            const std::size_t rc = ZSTD_CCtx_setParameter(stream, ZSTD_c_nbWorkers, settings_.workers);
            if (ZSTD_isError(rc)) {
                throw ToolError(
                    "this build of libzstd has no multithreading support, so "
                    "--zstd-threads cannot be honoured: " +
                    errorName(rc));
            }
            setEncoderParameter(stream, ZSTD_c_jobSize, settings_.job_size != 0 ? settings_.job_size : kDefaultJobSize,
                                "jobSize");
            if (!pool_) {
                pool_.reset(ZSTD_createThreadPool(static_cast<std::size_t>(settings_.workers)));
                if (!pool_) throw ToolError("ZSTD_createThreadPool failed");
            }
            const std::size_t pooled = ZSTD_CCtx_refThreadPool(stream, pool_.get());
            if (ZSTD_isError(pooled)) throw ToolError("ZSTD_CCtx_refThreadPool: " + errorName(pooled));
        }
    } catch (...) {
        ZSTD_freeCStream(stream);
        throw;
    }
    return stream;
}

namespace {

// What an encoder owns, freed in the one safe order when this goes.
struct EncoderResources {
    std::unique_ptr<CompressionMemory> memory;
    std::unique_ptr<POOL_ctx_s, void (*)(POOL_ctx_s*)> pool;
    ZSTD_CCtx_s* stream;
    ZSTD_CCtx_s* spare;
    // What a call still running on the call thread uses.
    platform::PageBuffer out;
    platform::PageBuffer staging;
    std::unique_ptr<LibraryCallThread> caller;

    ~EncoderResources() {
        // A call still running ends once its jobs hand over output, which needs the pool.
        caller.reset();
        // Freeing a context does not wait for its jobs on a pool it does not own, and would take
        // their memory away while they run. Stopping the pool first lets every job it holds
        // finish.
        pool.reset();
        if (spare != nullptr) ZSTD_freeCStream(spare);
        if (stream != nullptr) ZSTD_freeCStream(stream);
    }
};

}  // namespace

ZstdEncoder::~ZstdEncoder() {
    std::unique_ptr<EncoderResources> resources;
    try {
        // The allocation comes before the members are taken over.
        resources.reset(new EncoderResources{std::move(memory_), std::move(pool_), std::exchange(stream_, nullptr),
                                             std::exchange(spare_, nullptr), std::move(out_), std::move(staging_),
                                             std::move(caller_)});
    } catch (const std::bad_alloc&) {
        const EncoderResources here{std::move(memory_),
                                    std::move(pool_),
                                    std::exchange(stream_, nullptr),
                                    std::exchange(spare_, nullptr),
                                    std::move(out_),
                                    std::move(staging_),
                                    std::move(caller_)};
        return;
    }
    // Only a frame left unfinished can have jobs or a call still running.
    if (finished_ || (!resources->pool && !resources->caller)) return;
    try {
        // The jobs own nothing outside these resources; a process that exits meanwhile ends them.
        std::thread([owned = std::move(resources)]() mutable { owned.reset(); }).detach();
    } catch (const std::system_error&) {
        // No thread to spare: the resources were freed here, waiting for the jobs.
    }
}

void ZstdEncoder::honourCancel() const {
    if (!cancel_step_.empty()) core::throwIfCancelledAtInterval(cancel_step_);
}

void ZstdEncoder::setCancelStep(std::string step) {
    cancel_step_ = std::move(step);
    // From the binary-tree strategies on, a job loads its whole overlap into sorted match
    // tables before its first output (more than a minute for 128 MiB at level 22), and a call
    // that finds no room for input waits for that output; without workers, the first call
    // clears match tables of up to 640 MiB, which took 17 s on a busy machine.
    if (!caller_ && ZSTD_getCParams(settings_.level, 0, 0).strategy >= ZSTD_btlazy2) {
        staging_ = platform::PageBuffer(kStagingBytes);
        caller_ = std::make_unique<LibraryCallThread>();
    }
}

std::size_t ZstdEncoder::callLibrary(ZSTD_CCtx_s* stream, ZSTD_outBuffer& out, ZSTD_inBuffer& in, int directive) {
    const auto how = static_cast<ZSTD_EndDirective>(directive);
    if (!caller_) return ZSTD_compressStream2(stream, &out, &in, how);
    // The buffers' positions are owned by the call until it returns, also after a cancel.
    auto buffers = std::make_shared<std::pair<ZSTD_outBuffer, ZSTD_inBuffer>>(out, in);
    const std::size_t rc = caller_->run(
        [stream, buffers, how] { return ZSTD_compressStream2(stream, &buffers->first, &buffers->second, how); },
        [this] { honourCancel(); });
    out = buffers->first;
    in = buffers->second;
    return rc;
}

void ZstdEncoder::compress(const void* data, std::size_t length, const CompressedSink& sink) {
    if (finished_) throw ToolError("ZstdEncoder::compress called after finish");
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    // Without workers a call compresses everything it is given before it returns.
    const std::size_t most = caller_                                           ? staging_.size()
                             : settings_.workers <= 1 && !cancel_step_.empty() ? std::size_t{ZSTD_BLOCKSIZE_MAX}
                                                                               : length;
    while (length > 0) {
        const std::size_t n = std::min(length, most);
        if (caller_) {
            std::memcpy(staging_.get(), bytes, n);
            compressSpan(staging_.get(), n, sink);
        } else {
            compressSpan(bytes, n, sink);
        }
        bytes += n;
        length -= n;
    }
}

void ZstdEncoder::compressSpan(const void* data, std::size_t length, const CompressedSink& sink) {
    ZSTD_inBuffer in{data, length, 0};
    while (in.pos < in.size) {
        honourCancel();
        if (draining_) drainEnding(sink, Drain::Ready);
        // While an earlier frame still owes the sink bytes, this frame's output stays in the
        // library's job buffers: the call is given no room for it.
        const bool holding = draining_;
        ZSTD_outBuffer out{out_.get(), holding ? 0 : out_.size(), 0};
        const std::size_t before = in.pos;
        const std::size_t rc = callLibrary(stream_, out, in, ZSTD_e_continue);
        if (ZSTD_isError(rc)) throw ToolError("ZSTD_compressStream2: " + errorName(rc));
        if (out.pos != 0) sink(out_.get(), out.pos);
        // No room for more input: the workers are busy, partly with the ending frame, which
        // has to move on first.
        if (holding && in.pos == before) drainEnding(sink, Drain::Some);
    }
}

void ZstdEncoder::endFrame(const CompressedSink& sink) {
    settle(sink);
    ZSTD_inBuffer in{nullptr, 0, 0};
    for (;;) {
        honourCancel();
        ZSTD_outBuffer out{out_.get(), out_.size(), 0};
        const std::size_t remaining = callLibrary(stream_, out, in, ZSTD_e_end);
        if (ZSTD_isError(remaining)) {
            throw ToolError("ZSTD_compressStream2(end): " + errorName(remaining));
        }
        if (out.pos != 0) sink(out_.get(), out.pos);
        if (remaining == 0) return;
    }
}

void ZstdEncoder::restartFrame(const CompressedSink& sink) {
    if (finished_) throw ToolError("ZstdEncoder::restartFrame called after finish");
    endFrame(sink);
    const std::size_t rc = ZSTD_CCtx_reset(stream_, ZSTD_reset_session_only);
    if (ZSTD_isError(rc)) throw ToolError("ZSTD_CCtx_reset: " + errorName(rc));
}

void ZstdEncoder::startNextFrame(const CompressedSink& sink, FrameEndedCallback ended) {
    if (finished_) throw ToolError("ZstdEncoder::startNextFrame called after finish");
    if (settings_.workers <= 1) {
        restartFrame(sink);
        if (ended) ended();
        return;
    }
    settle(sink);
    // The context of the frame before was freed when it drained; this one is built from its
    // memory.
    if (spare_ == nullptr) spare_ = createStream();
    // The ending frame is ended by the first drain call that cannot wait; that call also hands
    // the library any input still buffered short of a whole job.
    std::swap(stream_, spare_);
    ended_ = std::move(ended);
    draining_ = true;
    drainEnding(sink, Drain::Ready);
}

void ZstdEncoder::drainEnding(const CompressedSink& sink, Drain how) {
    ZSTD_inBuffer in{nullptr, 0, 0};
    while (draining_) {
        honourCancel();
        // An end call waits while the oldest unfinished job has nothing to hand over. It cannot
        // wait when that job has output ready (and takes exactly that much). When no job is
        // running, what is left is the closing empty block, which takes no time, plus any input
        // buffered short of a whole job (a frame span that is not a multiple of the job size):
        // that last job is then compressed while the call waits, as restartFrame would.
        std::size_t take = out_.size();
        if (how == Drain::Ready) {
            const std::size_t ready = ZSTD_toFlushNow(spare_);
            if (ready == 0 && ZSTD_getFrameProgression(spare_).nbActiveWorkers != 0) return;
            if (ready != 0) take = std::min(ready, out_.size());
        }
        ZSTD_outBuffer out{out_.get(), take, 0};
        const std::size_t remaining = callLibrary(spare_, out, in, ZSTD_e_end);
        if (ZSTD_isError(remaining)) {
            throw ToolError("ZSTD_compressStream2(end): " + errorName(remaining));
        }
        if (out.pos != 0) sink(out_.get(), out.pos);
        if (remaining == 0) {
            draining_ = false;
            // Its memory goes back to memory_ for the context of the frame after next.
            ZSTD_freeCStream(std::exchange(spare_, nullptr));
            if (ended_) std::exchange(ended_, nullptr)();
            return;
        }
        if (out.pos == 0) {
            // The call could not wait: the frame's last job waits for a worker, and every worker
            // is busy with the next frame. One of them is free within a job's time.
            if (how == Drain::Ready) return;
            std::this_thread::sleep_for(kWorkerPoll);
        }
        if (how == Drain::Some) return;
    }
}

void ZstdEncoder::settle(const CompressedSink& sink) {
    if (draining_) drainEnding(sink, Drain::All);
}

void ZstdEncoder::finish(const CompressedSink& sink) {
    if (finished_) return;
    endFrame(sink);
    finished_ = true;
}

}  // namespace ovl::capture
