// The one streaming zstd compressor of a capture: raw image bytes in, standard zstd frames out,
// a new frame whenever the capture asks for one so that every frame decodes on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "capture/encode/compression_memory.h"
#include "capture/encode/library_call_thread.h"
#include "platform/page_buffer.h"

struct ZSTD_CCtx_s;
struct ZSTD_inBuffer_s;
struct ZSTD_outBuffer_s;
struct POOL_ctx_s;

namespace ovl::capture {

enum class LongMatchingMode : std::int32_t {
    Auto = 0,  // on
    On = 1,
    Off = 2,
};

// "auto", "on", "off"; any other word throws ToolError
// "invalid long-distance matching mode '" + word + "' (expected auto, on, or off)".
LongMatchingMode parseLongMatchingMode(std::string_view word);

// Hardware threads minus one, clamped to 1..8; 1 when the count is unknown.
std::int32_t defaultCompressionWorkers();
// The same rule for a given hardware thread count (0 = unknown).
std::int32_t compressionWorkersFor(unsigned hardwareThreads);

// What the encoder compresses with. A capture gives it the level, worker count and long-distance
// switch that its journal records, resolved when the capture started; the encoder chooses none
// of them, and refuses a level or worker count of 0.
struct ZstdEncoderSettings {
    std::int32_t level = 0;
    std::int32_t workers = 0;  // 1 = no worker pool
    bool long_distance = false;
    std::int32_t job_size = 0;    // bytes; 0 = 16 MiB
    std::int32_t window_log = 0;  // 0 = the library's choice
};

// Receives each non-empty block of compressed output, in order, on the calling thread. It may
// throw; the error leaves the encoder call unchanged.
using CompressedSink = std::function<void(const void* data, std::size_t length)>;
// Told, on the calling thread, that every byte of a frame ended by startNextFrame has reached the
// sink and no byte of a later frame has.
using FrameEndedCallback = std::function<void()>;

class ZstdEncoder {
public:
    explicit ZstdEncoder(const ZstdEncoderSettings& settings);
    // An encoder given up in the middle of a frame (a cancel, an error) does not wait for the
    // jobs its workers are still compressing, which can take many seconds at high levels: they
    // end and are freed on a thread of their own, and nothing of theirs reaches the sink.
    ~ZstdEncoder();
    ZstdEncoder(const ZstdEncoder&) = delete;
    ZstdEncoder& operator=(const ZstdEncoder&) = delete;

    // From now on a cancel is honoured within a fraction of a second at every level:
    // CancelledError "cancelled by user during " + step. Without it the encoder never looks for
    // a cancel. Between library calls it is always looked for; at the levels whose jobs sort
    // their match tables (a call there can take minutes), the library is called from a thread
    // of its own while this one waits in slices; below them, without workers, each call is
    // given at most one block.
    void setCancelStep(std::string step);

    // Compresses a span as part of the current frame.
    void compress(const void* data, std::size_t length, const CompressedSink& sink);
    // Ends the current frame and prepares the next one with the same parameters.
    void restartFrame(const CompressedSink& sink);
    // Ends the current frame like restartFrame, but with a worker pool the next frame starts at
    // once in a second compression context while the ending frame's last jobs are still being
    // compressed, so the workers are not left idle at every frame boundary. The ending frame's
    // remaining output, then `ended`, reach the sink during later calls as they become ready,
    // always before any byte of the next frame; restartFrame, finish and settle deliver
    // everything. The bytes written are those restartFrame would write. Without a worker pool
    // it is restartFrame followed by `ended`.
    void startNextFrame(const CompressedSink& sink, FrameEndedCallback ended);
    // Waits for a frame ended by startNextFrame and delivers what it still owes the sink.
    void settle(const CompressedSink& sink);
    // Ends the last frame; afterwards compress and restartFrame are refused. A second call
    // does nothing.
    void finish(const CompressedSink& sink);

    // What it compresses with, for the capture's log line.
    std::int32_t level() const { return settings_.level; }
    std::int32_t workers() const { return settings_.workers; }
    bool longDistance() const { return settings_.long_distance; }

private:
    // How long a drain of the ending frame may wait: not at all (it takes only what is ready),
    // until it has handed over something or made way, or until the frame is complete.
    enum class Drain { Ready, Some, All };

    ZSTD_CCtx_s* createStream();
    void endFrame(const CompressedSink& sink);
    void drainEnding(const CompressedSink& sink, Drain how);
    void honourCancel() const;
    // One ZSTD_compressStream2 call, through caller_ when there is one.
    std::size_t callLibrary(ZSTD_CCtx_s* stream, ZSTD_outBuffer_s& out, ZSTD_inBuffer_s& in, int directive);
    // Compresses a span no longer than the library is handed in one call.
    void compressSpan(const void* data, std::size_t length, const CompressedSink& sink);

    ZstdEncoderSettings settings_;
    std::string cancel_step_;
    // Declared before the contexts, which are freed first. On the heap: the contexts keep its
    // address, also when an abandoned encoder's contexts are freed on another thread.
    std::unique_ptr<CompressionMemory> memory_ = std::make_unique<CompressionMemory>();
    // With a worker pool, every context compresses on these threads, so a frame that drains and
    // the next one together never run more jobs than there are workers.
    std::unique_ptr<POOL_ctx_s, void (*)(POOL_ctx_s*)> pool_;
    ZSTD_CCtx_s* stream_ = nullptr;
    platform::PageBuffer out_;
    bool finished_ = false;
    // With a call thread, input is first copied here: a call the caller stopped waiting for
    // may still read it. Both are handed, with out_, to whatever frees an abandoned encoder.
    platform::PageBuffer staging_;
    std::unique_ptr<LibraryCallThread> caller_;

    // A frame ended by startNextFrame drains in a second context, while the output of the next
    // frame waits inside the library; the drained context is then freed.
    ZSTD_CCtx_s* spare_ = nullptr;
    bool draining_ = false;
    FrameEndedCallback ended_;
};

// One ZSTD_CCtx_setParameter call; a refusal throws
// "ZSTD_CCtx_setParameter(" + name + "): " + the library's error name.
void setEncoderParameter(ZSTD_CCtx_s* stream, int parameter, int value, std::string_view name);

}  // namespace ovl::capture
