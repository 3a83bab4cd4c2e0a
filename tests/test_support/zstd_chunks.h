// Chunk files built the way the capture builds them: independent zstd frames (checksum on, no
// content size) of one frame span each, optionally followed by the chunk's seek table.
#pragma once

#include <zstd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "archive/seek_table.h"

#include "file_contents.h"

namespace ovl::test {

// Bytes that compress somewhat: runs of text mixed with noise, repeatable from the seed.
inline std::vector<std::uint8_t> sampleRawBytes(std::size_t size, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<std::uint8_t> out(size);
    static const char kWords[] = "sector cluster archive drive zstd frame chunk ";
    for (std::size_t i = 0; i < size;) {
        const std::size_t run = 1 + random() % 200;
        const bool text = (random() & 1u) != 0;
        for (std::size_t j = 0; j < run && i < size; ++j, ++i) {
            out[i] = text ? static_cast<std::uint8_t>(kWords[(i + seed) % (sizeof kWords - 1)])
                          : static_cast<std::uint8_t>(random());
        }
    }
    return out;
}

// Every frame of a zstd stream decoded and joined (the stream's own checksums are checked).
inline std::string decodeAllFrames(const std::string& compressed) {
    ZSTD_DStream* d = ZSTD_createDStream();
    std::string out;
    std::vector<char> buffer(ZSTD_DStreamOutSize());
    ZSTD_inBuffer in{compressed.data(), compressed.size(), 0};
    while (in.pos < in.size) {
        ZSTD_outBuffer o{buffer.data(), buffer.size(), 0};
        const std::size_t rc = ZSTD_decompressStream(d, &o, &in);
        if (ZSTD_isError(rc)) {
            ZSTD_freeDStream(d);
            throw std::runtime_error(ZSTD_getErrorName(rc));
        }
        out.append(buffer.data(), o.pos);
    }
    ZSTD_freeDStream(d);
    return out;
}

inline std::vector<std::uint8_t> compressFrame(const std::uint8_t* data, std::size_t size, int level = 3) {
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, level);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
    std::vector<std::uint8_t> out(ZSTD_compressBound(size));
    const std::size_t written = ZSTD_compress2(cctx, out.data(), out.size(), data, size);
    ZSTD_freeCCtx(cctx);
    if (ZSTD_isError(written)) throw std::runtime_error(ZSTD_getErrorName(written));
    out.resize(written);
    return out;
}

struct BuiltChunk {
    std::vector<std::uint8_t> bytes;
    std::vector<archive::SeekTableEntry> frames;
};

// The raw bytes cut into frames of `span` bytes (0: one frame), compressed one by one.
inline BuiltChunk buildChunk(const std::uint8_t* raw, std::size_t size, std::size_t span, bool withSeekTable) {
    BuiltChunk chunk;
    const std::size_t step = span == 0 ? size : span;
    for (std::size_t at = 0; at < size || (size == 0 && at == 0); at += step) {
        const std::size_t n = std::min(step, size - at);
        const auto frame = compressFrame(raw + at, n);
        chunk.bytes.insert(chunk.bytes.end(), frame.begin(), frame.end());
        chunk.frames.push_back({static_cast<std::uint32_t>(frame.size()), static_cast<std::uint32_t>(n)});
        if (size == 0) break;
    }
    if (withSeekTable) {
        const auto table = archive::writeSeekTable(chunk.frames);
        chunk.bytes.insert(chunk.bytes.end(), table.begin(), table.end());
    }
    return chunk;
}

inline void writeBytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace ovl::test
