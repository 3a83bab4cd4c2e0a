// The capture's compression path, the framed chunk writer (level 12, long-distance matching on,
// 7 workers, 256 MiB frames, 4 GiB chunks, parts flushed to stable storage), against
// `zstd -12 --long=27 -T7` on the same 1 GiB input with a warm cache, its output also flushed.
// Reports both throughputs, their ratio, and the compressed sizes with their ratio.
//
// The input is $OVL_BENCH_SAMPLE, else "ovl-bench-usr.tar" in $OVL_BENCH_DIR, $TMPDIR or /tmp,
// made once from the first GiB of a tar of /usr (a realistic mix of programs, libraries and
// text) and kept for later runs. Outputs are written beside it and removed.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "capture/encode/framed_chunk_writer.h"

namespace {
namespace fs = std::filesystem;

constexpr std::uint64_t kSampleBytes = std::uint64_t{1} << 30;
constexpr std::size_t kReadBlock = 16 << 20;

fs::path benchDir() {
    const char* base = std::getenv("OVL_BENCH_DIR");
    if (base == nullptr) base = std::getenv("TMPDIR");
    return fs::path(base != nullptr ? base : "/tmp");
}

fs::path samplePath() {
    if (const char* given = std::getenv("OVL_BENCH_SAMPLE")) return given;
    const fs::path path = benchDir() / "ovl-bench-usr.tar";
    if (!fs::exists(path) || fs::file_size(path) != kSampleBytes) {
        const std::string command =
            "tar -cf - -C / usr 2>/dev/null | head -c " + std::to_string(kSampleBytes) + " > '" + path.string() + "'";
        if (std::system(command.c_str()) != 0 && fs::file_size(path) != kSampleBytes) {
            throw std::runtime_error("cannot make the sample " + path.string());
        }
    }
    return path;
}

std::vector<char> readAll(const fs::path& path) {
    std::vector<char> bytes(fs::file_size(path));
    std::ifstream in(path, std::ios::binary);
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

struct Reference {
    double seconds = 1e9;
    std::uint64_t size = 0;
};

Reference runZstdCli(const fs::path& sample) {
    const fs::path out = benchDir() / ("ovl-bench-" + std::to_string(::getpid()) + ".zst");
    const std::string command = "zstd -q -f -12 --long=27 -T7 '" + sample.string() + "' -o '" + out.string() +
                                "' && sync '" + out.string() + "'";
    Reference best;
    for (int i = 0; i < 2; ++i) {
        const auto start = std::chrono::steady_clock::now();
        if (std::system(command.c_str()) != 0) throw std::runtime_error("zstd failed");
        best.seconds =
            std::min(best.seconds, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        best.size = fs::file_size(out);
    }
    fs::remove(out);
    return best;
}

void BM_EncoderAndSinkAgainstZstdCli(benchmark::State& state) {
    const fs::path sample = samplePath();
    const std::vector<char> input = readAll(sample);
    const Reference reference = runZstdCli(sample);
    const fs::path dir = benchDir() / ("ovl-bench-chunks-" + std::to_string(::getpid()));
    std::uint64_t compressed = 0;
    double seconds = 0;
    for (auto _ : state) {
        fs::create_directories(dir);
        const auto start = std::chrono::steady_clock::now();
        {
            ovl::capture::FramedChunkWriter writer({12, 7, true, 0, 0}, 256 << 20, dir, std::uint64_t{4} << 30,
                                                   "image.img.zst", input.size(), {}, {}, {});
            for (std::size_t at = 0; at < input.size(); at += kReadBlock) {
                writer.write(input.data() + at, std::min(kReadBlock, input.size() - at));
            }
            writer.finish();
            compressed = 0;
            for (const ovl::archive::ChunkRecord& r : writer.committed()) compressed += r.compressed_size;
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        fs::remove_all(dir);
    }
    const double mib = static_cast<double>(input.size()) / (1 << 20);
    const double ours = seconds / static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(input.size()) * state.iterations());
    state.counters["ours_MiB_per_s"] = mib / ours;
    state.counters["zstd_MiB_per_s"] = mib / reference.seconds;
    state.counters["throughput_ratio"] = reference.seconds / ours;
    state.counters["ours_MiB"] = static_cast<double>(compressed) / (1 << 20);
    state.counters["zstd_MiB"] = static_cast<double>(reference.size) / (1 << 20);
    state.counters["size_ratio"] = static_cast<double>(compressed) / static_cast<double>(reference.size);
}
BENCHMARK(BM_EncoderAndSinkAgainstZstdCli)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
