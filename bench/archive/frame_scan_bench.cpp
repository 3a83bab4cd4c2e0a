// Frame scan of a chunk of 1 GiB of raw bytes in 64 MiB frames (with its seek table), against
// `zstd -t` on the same file with the same (warm) cache. Reports the bytes the scan reads per
// chunk byte (/proc/self/io rchar) and the scan's time as a fraction of `zstd -t`'s.
// Two kinds of content: mixed text and noise (about 2:1), and noise alone, whose frames are
// stored blocks: the chunk file is then 1 GiB too, and `zstd -t` has the least work per block.
// The chunk is written to $OVL_BENCH_DIR, else $TMPDIR, else /tmp, and removed afterwards.
#include <benchmark/benchmark.h>

#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "../../tests/test_support/zstd_chunks.h"
#include "archive/frame_index.h"

namespace {

namespace fs = std::filesystem;
constexpr std::uint64_t kChunkRaw = std::uint64_t{1} << 30;
constexpr std::uint64_t kFrameSpan = std::uint64_t{64} << 20;

std::uint64_t bytesReadSoFar() {
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value) {
        if (key == "rchar:") return value;
    }
    return 0;
}

// Both sides are compared by their median run: the machine's noise hits them alike.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

struct BenchChunk {
    fs::path dir;
    fs::path path;
    std::uint64_t size = 0;
    double zstdTestSeconds = 0;

    explicit BenchChunk(bool incompressible) {
        const char* base = std::getenv("OVL_BENCH_DIR");
        if (base == nullptr) base = std::getenv("TMPDIR");
        dir = fs::path(base != nullptr ? base : "/tmp") /
              ("ovl-frame-scan-" + std::to_string(::getpid()) + (incompressible ? "-noise" : "-mixed"));
        fs::create_directories(dir);
        path = dir / "image.img.zst.part0001";
        // One 64 MiB frame, repeated: each frame is independent anyway.
        std::vector<std::uint8_t> raw;
        if (incompressible) {
            raw.resize(kFrameSpan);
            std::mt19937_64 random(17);
            for (std::size_t i = 0; i < raw.size(); i += 8) {
                const std::uint64_t word = random();
                std::memcpy(raw.data() + i, &word, 8);
            }
        } else {
            raw = ovl::test::sampleRawBytes(kFrameSpan, 17);
        }
        const auto frame = ovl::test::compressFrame(raw.data(), raw.size(), 1);
        std::vector<ovl::archive::SeekTableEntry> frames;
        {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            for (std::uint64_t at = 0; at < kChunkRaw; at += kFrameSpan) {
                out.write(reinterpret_cast<const char*>(frame.data()), static_cast<std::streamsize>(frame.size()));
                frames.push_back({static_cast<std::uint32_t>(frame.size()), static_cast<std::uint32_t>(kFrameSpan)});
            }
            const auto table = ovl::archive::writeSeekTable(frames);
            out.write(reinterpret_cast<const char*>(table.data()), static_cast<std::streamsize>(table.size()));
        }
        size = fs::file_size(path);
        const std::string command = "zstd -t -q '" + path.string() + "'";
        std::vector<double> times;
        for (int i = 0; i < 5; ++i) {
            const auto start = std::chrono::steady_clock::now();
            if (std::system(command.c_str()) != 0) throw std::runtime_error("zstd -t failed");
            times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
        zstdTestSeconds = median(times);
    }
    ~BenchChunk() {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
};

void scanBenchmark(benchmark::State& state, BenchChunk& c) {
    std::uint64_t readBytes = 0;
    std::vector<double> seconds;
    std::size_t frames = 0;
    for (auto _ : state) {
        const std::uint64_t before = bytesReadSoFar();
        const auto start = std::chrono::steady_clock::now();
        const auto entries = ovl::archive::scanChunkFrames(c.path, "image.img.zst.part0001", 0, kChunkRaw, kFrameSpan);
        seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        readBytes += bytesReadSoFar() - before;
        frames = entries.size();
        benchmark::DoNotOptimize(entries.data());
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["chunk_MiB"] = static_cast<double>(c.size) / (1 << 20);
    state.counters["frames"] = static_cast<double>(frames);
    state.counters["read_ratio"] = static_cast<double>(readBytes) / n / static_cast<double>(c.size);
    state.counters["zstd_t_median_ms"] = c.zstdTestSeconds * 1000;
    state.counters["scan_median_ms"] = median(seconds) * 1000;
    state.counters["fraction_of_zstd_t"] = median(seconds) / c.zstdTestSeconds;
}
void BM_ScanChunkFramesMixed(benchmark::State& state) {
    BenchChunk chunk(false);
    scanBenchmark(state, chunk);
}
void BM_ScanChunkFramesIncompressible(benchmark::State& state) {
    BenchChunk chunk(true);
    scanBenchmark(state, chunk);
}
BENCHMARK(BM_ScanChunkFramesMixed)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(50);
BENCHMARK(BM_ScanChunkFramesIncompressible)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(50);

}  // namespace
