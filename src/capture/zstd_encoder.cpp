#include "capture/zstd_encoder.h"

// The frame-overlap polling asks the library how much output is ready without waiting.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <utility>

#include "base/tool_error.h"

namespace ovl {
namespace {

constexpr std::int32_t kDefaultLevel = 12;
constexpr std::int32_t kDefaultJobSize = 16 * 1024 * 1024;
// The library's "force enable" and "do not use" switches (ZSTD_ps_enable, ZSTD_ps_disable);
// 0 would be "auto", which lets the library decide by itself.
constexpr int kSwitchEnable = 1;
constexpr int kSwitchDisable = 2;

std::string errorName(std::size_t code) { return ZSTD_getErrorName(code); }

}  // namespace

LongMatchingMode parseLongMatchingMode(std::string_view word) {
    if (word == "auto") return LongMatchingMode::Auto;
    if (word == "on") return LongMatchingMode::On;
    if (word == "off") return LongMatchingMode::Off;
    throw ToolError("invalid long-distance matching mode '" + std::string(word) +
                    "' (expected auto, on, or off)");
}

std::int32_t compressionWorkersFor(unsigned hardwareThreads) {
    if (hardwareThreads == 0) return 1;
    return static_cast<std::int32_t>(std::clamp(hardwareThreads - 1, 1u, 8u));
}

std::int32_t defaultCompressionWorkers() {
    return compressionWorkersFor(std::thread::hardware_concurrency());
}

void setEncoderParameter(ZSTD_CCtx_s* stream, int parameter, int value, std::string_view name) {
    const std::size_t rc =
        ZSTD_CCtx_setParameter(stream, static_cast<ZSTD_cParameter>(parameter), value);
    if (ZSTD_isError(rc)) {
        throw ToolError("ZSTD_CCtx_setParameter(" + std::string(name) + "): " + errorName(rc));
    }
}

ZstdEncoder::ZstdEncoder(const ZstdEncoderSettings& settings) : settings_(settings) {
    level_ = settings.level == 0 ? kDefaultLevel : settings.level;
    if (settings.workers < 0) throw ToolError("compression worker count cannot be negative");
    workers_ = settings.workers == 0 ? defaultCompressionWorkers() : settings.workers;
    long_distance_ = settings.long_mode != LongMatchingMode::Off;
    stream_ = createStream();
    out_.resize(ZSTD_CStreamOutSize());
}

ZSTD_CCtx_s* ZstdEncoder::createStream() const {
    ZSTD_CCtx_s* stream = ZSTD_createCStream();
    if (stream == nullptr) throw ToolError("ZSTD_createCStream failed");
    try {
        setEncoderParameter(stream, ZSTD_c_compressionLevel, level_, "level");
        // Streamed frames never learn their size in advance, so the library writes no content
        // size into them whatever this flag says; the checksum is what each frame carries.
        setEncoderParameter(stream, ZSTD_c_contentSizeFlag, 1, "contentSize");
        setEncoderParameter(stream, ZSTD_c_checksumFlag, 1, "checksum");
        setEncoderParameter(stream, ZSTD_c_enableLongDistanceMatching,
                            long_distance_ ? kSwitchEnable : kSwitchDisable,
                            "longDistanceMatching");
        if (settings_.window_log != 0) {
            setEncoderParameter(stream, ZSTD_c_windowLog, settings_.window_log, "windowLog");
        }
        if (workers_ > 1) {
            const std::size_t rc = ZSTD_CCtx_setParameter(stream, ZSTD_c_nbWorkers, workers_);
            if (ZSTD_isError(rc)) {
                throw ToolError("this build of libzstd has no multithreading support, so "
                                "--zstd-threads cannot be honoured: " + errorName(rc));
            }
            setEncoderParameter(stream, ZSTD_c_jobSize,
                                settings_.job_size != 0 ? settings_.job_size : kDefaultJobSize,
                                "jobSize");
        }
    } catch (...) {
        ZSTD_freeCStream(stream);
        throw;
    }
    return stream;
}

ZstdEncoder::~ZstdEncoder() {
    if (spare_ != nullptr) ZSTD_freeCStream(spare_);
    if (stream_ != nullptr) ZSTD_freeCStream(stream_);
}

void ZstdEncoder::deliver(const void* data, std::size_t length, const CompressedSink& sink) {
    // Output of the current frame waits while an earlier frame still owes the sink bytes.
    if (draining_) {
        const auto* p = static_cast<const unsigned char*>(data);
        held_.insert(held_.end(), p, p + length);
    } else {
        sink(data, length);
    }
}

void ZstdEncoder::compress(const void* data, std::size_t length, const CompressedSink& sink) {
    if (finished_) throw ToolError("ZstdEncoder::compress called after finish");
    if (length == 0) return;
    ZSTD_inBuffer in{data, length, 0};
    while (in.pos < in.size) {
        if (draining_) drainEnding(sink, false);
        ZSTD_outBuffer out{out_.data(), out_.size(), 0};
        const std::size_t rc = ZSTD_compressStream2(stream_, &out, &in, ZSTD_e_continue);
        if (ZSTD_isError(rc)) throw ToolError("ZSTD_compressStream2: " + errorName(rc));
        if (out.pos != 0) deliver(out_.data(), out.pos, sink);
    }
}

void ZstdEncoder::endFrame(const CompressedSink& sink) {
    settle(sink);
    ZSTD_inBuffer in{nullptr, 0, 0};
    for (;;) {
        ZSTD_outBuffer out{out_.data(), out_.size(), 0};
        const std::size_t remaining = ZSTD_compressStream2(stream_, &out, &in, ZSTD_e_end);
        if (ZSTD_isError(remaining)) {
            throw ToolError("ZSTD_compressStream2(end): " + errorName(remaining));
        }
        if (out.pos != 0) sink(out_.data(), out.pos);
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
    if (workers_ <= 1) {
        restartFrame(sink);
        if (ended) ended();
        return;
    }
    settle(sink);
    if (spare_ == nullptr) spare_ = createStream();
    // The ending frame is ended by the first drain call that cannot wait; that call also hands
    // the library any input still buffered short of a whole job.
    std::swap(stream_, spare_);
    ended_ = std::move(ended);
    draining_ = true;
    drainEnding(sink, false);
}

void ZstdEncoder::drainEnding(const CompressedSink& sink, bool wait) {
    ZSTD_inBuffer in{nullptr, 0, 0};
    while (draining_) {
        // An end call waits while the oldest unfinished job has nothing to hand over. It cannot
        // wait when that job has output ready (and takes exactly that much). When no job is
        // running, what is left is the closing empty block, which takes no time, plus any input
        // buffered short of a whole job (a frame span that is not a multiple of the job size):
        // that last job is then compressed while the call waits, as restartFrame would.
        std::size_t take = out_.size();
        if (!wait) {
            const std::size_t ready = ZSTD_toFlushNow(spare_);
            if (ready == 0 && ZSTD_getFrameProgression(spare_).nbActiveWorkers != 0) return;
            if (ready != 0) take = std::min(ready, out_.size());
        }
        ZSTD_outBuffer out{out_.data(), take, 0};
        const std::size_t remaining = ZSTD_compressStream2(spare_, &out, &in, ZSTD_e_end);
        if (ZSTD_isError(remaining)) {
            throw ToolError("ZSTD_compressStream2(end): " + errorName(remaining));
        }
        if (out.pos != 0) sink(out_.data(), out.pos);
        if (remaining == 0) {
            draining_ = false;
            const std::size_t rc = ZSTD_CCtx_reset(spare_, ZSTD_reset_session_only);
            if (ZSTD_isError(rc)) throw ToolError("ZSTD_CCtx_reset: " + errorName(rc));
            if (ended_) std::exchange(ended_, nullptr)();
            if (!held_.empty()) sink(held_.data(), held_.size());
            held_.clear();
        }
    }
}

void ZstdEncoder::settle(const CompressedSink& sink) {
    if (draining_) drainEnding(sink, true);
}

void ZstdEncoder::finish(const CompressedSink& sink) {
    if (finished_) return;
    endFrame(sink);
    finished_ = true;
}

}  // namespace ovl
