// Sequential 16 MiB reads of an image file through FileBlockSource, the capture's access pattern.
// The file is $OVL_BENCH_FILE, or a 1 GiB file written for the run to $OVL_BENCH_DIR, else
// $TMPDIR, else /tmp, and removed afterwards. bench/file_block_source_bench.sh compares the
// throughput with dd's on the same file and cache state.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "sources/aligned_buffer.h"
#include "sources/file_block_source.h"

namespace {

constexpr std::uint64_t blockSize = 16u << 20;

struct MadeFile {
    std::filesystem::path path;
    MadeFile() {
        const char* base = std::getenv("OVL_BENCH_DIR");
        if (base == nullptr) base = std::getenv("TMPDIR");
        path = std::filesystem::path(base != nullptr ? base : "/tmp") /
               ("ovl-file-block-source-" + std::to_string(::getpid()) + ".img");
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        std::string block(blockSize, '\0');
        std::uint64_t x = 88172645463325252ull;
        for (auto& c : block) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            c = static_cast<char>(x);
        }
        for (int i = 0; i < 64; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    ~MadeFile() {
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
    }
};

std::filesystem::path benchFile() {
    if (const char* given = std::getenv("OVL_BENCH_FILE"); given != nullptr && *given != '\0') return given;
    static const MadeFile made;
    return made.path;
}

void BM_FileBlockSourceSequential16MiB(benchmark::State& state) {
    const auto path = benchFile();
    const std::uint64_t size = std::filesystem::file_size(path);
    ovl::sources::AlignedBuffer buffer(blockSize, 4096);
    std::uint64_t total = 0;
    for (auto _ : state) {
        ovl::sources::FileBlockSource source(path, 512, size);
        while (const auto n = source.read(buffer.data(), blockSize)) total += n;
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(total));
}

BENCHMARK(BM_FileBlockSourceSequential16MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
