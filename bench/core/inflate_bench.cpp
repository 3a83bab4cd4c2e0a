// The DEFLATE decoder against zlib on the same 64 MiB stream (zlib made the stream at level 6).
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/inflate.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
// Measures decoding speed on one shared sample, once for the bare DEFLATE data and once for the
// whole zlib stream, each with this project's decoder and with zlib. The first call of fixture()
// makes the sample and compresses it, and the benchmarks then only read it. Each calls fixture()
// before its loop, so that work is not timed, and ends in report(), which counts decoded bytes.
constexpr std::size_t kSize = 64u << 20;

// Disk-like content: text, runs of zeros, repeated records with small changes, and noise.
Bytes makeSample() {
    std::mt19937_64 random(42);
    const char* words[] = {"archive ", "sector ", "the ",    "of ",     "and ", "image ", "drive ", "chunk ",
                           "table ",   "frame ",  "bitmap ", "region ", "a ",   "to ",    "is ",    "file\n"};
    Bytes data;
    // The last piece may overshoot kSize, by at most 16896 bytes (264 records of 64), so the extra
    // 65536 spare a reallocation.
    data.reserve(kSize + 65536);
    while (data.size() < kSize) {
        std::size_t n = 512 + random() % 16384;
        // Out of ten equally likely draws, three give text, two zeros, three records and two
        // noise.
        switch (random() % 10) {
            case 0:
            case 1:
            case 2:
                for (std::size_t i = 0; i < n;) {
                    const char* w = words[random() % 16];
                    std::size_t l = std::strlen(w);
                    data.insert(data.end(), w, w + l);
                    i += l;
                }
                break;
            case 3:
            case 4:
                data.insert(data.end(), n, 0);
                break;
            case 5:
            case 6:
            case 7: {
                std::uint8_t record[64];
                for (auto& b : record) b = static_cast<std::uint8_t>(random());
                // Whole records are written, so the piece rounds up: n = 513 gives 9 records, 576
                // bytes.
                for (std::size_t i = 0; i < n; i += 64) {
                    record[random() % 64] = static_cast<std::uint8_t>(random());
                    std::uint32_t counter = static_cast<std::uint32_t>(i);
                    // The counter goes in after the random change and overwrites it when that fell
                    // on bytes 0 to 3.
                    std::memcpy(record, &counter, 4);
                    data.insert(data.end(), record, record + 64);
                }
                break;
            }
            default:
                for (std::size_t i = 0; i < n; ++i) data.push_back(static_cast<std::uint8_t>(random()));
        }
    }
    data.resize(kSize);
    return data;
}

struct Fixture {
    // Initialized before the constructor's body runs, which compresses it.
    Bytes original = makeSample();
    Bytes zlibStream;
    Fixture() {
        // Holds the worst-case size going in, as the room available; compress2 replaces it with
        // the real size, to which the stream is then cut.
        uLongf length = compressBound(static_cast<uLong>(original.size()));
        zlibStream.resize(length);
        if (compress2(zlibStream.data(), &length, original.data(), static_cast<uLong>(original.size()), 6) != Z_OK) {
            throw std::runtime_error("compress2 failed");
        }
        zlibStream.resize(length);
    }
};

const Fixture& fixture() {
    static const Fixture f;
    return f;
}

void report(benchmark::State& state) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
    // Compressed size over raw size, so a smaller value means a better compressed sample.
    state.counters["ratio"] = double(fixture().zlibStream.size()) / double(kSize);
}

void BM_InflateRawOurs(benchmark::State& state) {
    const Fixture& f = fixture();
    Bytes out(kSize);
    for (auto _ : state) {
        // Set afresh on each pass, since it is compared with the full size after the call.
        std::uint32_t produced = kSize;
        // A zlib stream without a preset dictionary has a 2-byte header and a 4-byte Adler-32
        // trailer around the DEFLATE data. Skipping 2 bytes and taking 6 off the size leaves the
        // raw data: 1000 bytes would leave 994.
        auto consumed = static_cast<std::uint32_t>(f.zlibStream.size() - 6);
        int result = ovl::core::inflateRaw(out.data(), produced, f.zlibStream.data() + 2, consumed);
        if (result != 0 || produced != kSize) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(out.data());
    }
    // Compared once after the loop, outside the timing, so it checks the last pass's output.
    if (out != f.original) state.SkipWithError("output differs");
    report(state);
}

void BM_InflateRawZlib(benchmark::State& state) {
    const Fixture& f = fixture();
    Bytes out(kSize);
    for (auto _ : state) {
        z_stream z{};
        // Negative window bits tell zlib to expect raw DEFLATE with a 32 KiB window, without
        // header or checksum, matching the bytes skipped below.
        inflateInit2(&z, -15);
        z.next_in = const_cast<Bytef*>(f.zlibStream.data() + 2);
        z.avail_in = static_cast<uInt>(f.zlibStream.size() - 6);
        z.next_out = out.data();
        z.avail_out = kSize;
        // The whole input and room for the whole output are given at once, so a single call must
        // reach the stream's end.
        if (inflate(&z, Z_FINISH) != Z_STREAM_END) state.SkipWithError("zlib decode failed");
        inflateEnd(&z);
        benchmark::DoNotOptimize(out.data());
    }
    report(state);
}

// The whole zlib layer: allocation of the output, decoding and the Adler-32 check.
void BM_InflateZlibExactOurs(benchmark::State& state) {
    const Fixture& f = fixture();
    for (auto _ : state) {
        Bytes out = ovl::core::inflateZlibExact(f.zlibStream.data(), f.zlibStream.size(), kSize);
        benchmark::DoNotOptimize(out.data());
    }
    report(state);
}

void BM_UncompressZlib(benchmark::State& state) {
    const Fixture& f = fixture();
    for (auto _ : state) {
        // Allocated inside the loop so that its cost is timed, as in the benchmark above.
        Bytes out(kSize);
        // In and out: room available before the call, bytes produced after it, hence reset on each
        // pass.
        uLongf length = kSize;
        if (uncompress(out.data(), &length, f.zlibStream.data(), static_cast<uLong>(f.zlibStream.size())) != Z_OK) {
            state.SkipWithError("zlib uncompress failed");
        }
        benchmark::DoNotOptimize(out.data());
    }
    report(state);
}

BENCHMARK(BM_InflateRawOurs)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_InflateRawZlib)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_InflateZlibExactOurs)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_UncompressZlib)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
