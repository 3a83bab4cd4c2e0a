// The capture's way of driving the encoder and the chunk sink, for tests and benchmarks: a new
// frame every frame span, a new part every chunk size, the last frame finished with the source.
#pragma once

#include <algorithm>
#include <cstdint>

#include "capture/chunk_sink.h"
#include "capture/standard_acquisition.h"
#include "capture/zstd_encoder.h"

namespace ovl::test {

class FrameCutter {
public:
    FrameCutter(ZstdEncoder& encoder, ChunkSink& sink, std::uint64_t sourceSize)
        : encoder_(encoder),
          sink_(sink),
          source_size_(sourceSize),
          write_([&sink](const void* data, std::size_t length) { sink.writeCompressed(data, length); }) {}

    // Feeds the next raw bytes of the source, in order.
    void feed(const void* data, std::size_t length) {
        auto p = static_cast<const unsigned char*>(data);
        while (length > 0) {
            const std::uint64_t partLeft = sink_.chunkSize() - sink_.part_raw;
            const std::uint64_t span = sink_.frameSpan();
            const std::uint64_t frameLeft = span != 0 ? span - sink_.frame_raw : partLeft;
            const std::size_t take = static_cast<std::size_t>(
                std::min<std::uint64_t>({length, partLeft, frameLeft}));
            encoder_.compress(p, take, write_);
            sink_.part_raw += take;
            sink_.frame_raw += take;
            fed_ += take;
            p += take;
            length -= take;
            if (sink_.part_raw == sink_.chunkSize() || fed_ == source_size_) {
                endPart();
            } else if (span != 0 && sink_.frame_raw == span) {
                endCompressedFrame(encoder_, sink_, write_);
            }
        }
    }

private:
    void endPart() {
        const bool last = fed_ == source_size_;
        if (last) {
            encoder_.finish(write_);
        } else {
            encoder_.restartFrame(write_);
        }
        sink_.commitChunk();
        if (!last) sink_.openNextChunk();
    }

    ZstdEncoder& encoder_;
    ChunkSink& sink_;
    std::uint64_t source_size_;
    std::uint64_t fed_ = 0;
    CompressedSink write_;
};

}  // namespace ovl::test
