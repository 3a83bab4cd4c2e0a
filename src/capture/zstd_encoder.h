// The one streaming zstd compressor of a capture: raw image bytes in, standard zstd frames out,
// a new frame whenever the capture asks for one so that every frame decodes on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

struct ZSTD_CCtx_s;

namespace ovl {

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

struct ZstdEncoderSettings {
    std::int32_t level = 0;    // 0 = 12
    std::int32_t workers = 0;  // 0 = defaultCompressionWorkers(); 1 = no worker pool
    LongMatchingMode long_mode = LongMatchingMode::Auto;
    std::int32_t job_size = 0;    // bytes; 0 = 16 MiB
    std::int32_t window_log = 0;  // 0 = the library's choice
};

// Receives each non-empty block of compressed output, in order, on the calling thread. It may
// throw; the error leaves the encoder call unchanged.
using CompressedSink = std::function<void(const void* data, std::size_t length)>;

class ZstdEncoder {
public:
    explicit ZstdEncoder(const ZstdEncoderSettings& settings);
    ~ZstdEncoder();
    ZstdEncoder(const ZstdEncoder&) = delete;
    ZstdEncoder& operator=(const ZstdEncoder&) = delete;

    // Compresses a span as part of the current frame.
    void compress(const void* data, std::size_t length, const CompressedSink& sink);
    // Ends the current frame and prepares the next one with the same parameters.
    void restartFrame(const CompressedSink& sink);
    // Ends the last frame; afterwards compress and restartFrame are refused. A second call
    // does nothing.
    void finish(const CompressedSink& sink);

    // The effective values, for the capture's log line.
    std::int32_t level() const { return level_; }
    std::int32_t workers() const { return workers_; }
    bool longDistance() const { return long_distance_; }

private:
    void endFrame(const CompressedSink& sink);

    ZSTD_CCtx_s* stream_ = nullptr;
    std::vector<unsigned char> out_;
    bool finished_ = false;
    std::int32_t level_ = 12;
    std::int32_t workers_ = 1;
    bool long_distance_ = true;
};

// One ZSTD_CCtx_setParameter call; a refusal throws
// "ZSTD_CCtx_setParameter(" + name + "): " + the library's error name.
void setEncoderParameter(ZSTD_CCtx_s* stream, int parameter, int value, std::string_view name);

}  // namespace ovl
