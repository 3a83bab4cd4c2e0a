// Reads of 4 KiB through ArchiveImageSource over the archive named by $OVL_BENCH_ARCHIVE, as the
// filesystem readers make them: at random offsets, and walking forward with gaps of 1 MiB
// (wrapping at the image's end). Each run opens a fresh source; $OVL_BENCH_READS reads (default
// 10,000). Counters: bytes decoded per byte served, decoded MiB per read, decodes begun at a
// frame's start, windows decoded, and for the walk the passes over the image.
// bench/archive_image_source_bench.sh makes the archive with the capture and runs this.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>

#include "image/archive_image_source.h"

namespace {

constexpr std::uint64_t kReadBytes = 4096;
constexpr std::uint64_t kGap = std::uint64_t{1} << 20;

const char* archiveDir() {
    const char* dir = std::getenv("OVL_BENCH_ARCHIVE");
    return dir != nullptr ? dir : "";
}

std::uint64_t readCount() {
    const char* text = std::getenv("OVL_BENCH_READS");
    return text != nullptr ? std::strtoull(text, nullptr, 10) : 10000;
}

void report(benchmark::State& state, const ovl::image::ArchiveImageSource& image, std::uint64_t reads) {
    const auto stats = image.statistics();
    const double served = static_cast<double>(reads * kReadBytes);
    state.counters["reads"] = static_cast<double>(reads);
    state.counters["decoded_per_served"] = static_cast<double>(stats.decodedBytes) / served;
    state.counters["decoded_mib_per_read"] =
        static_cast<double>(stats.decodedBytes) / static_cast<double>(reads) / (1 << 20);
    state.counters["frame_starts"] = static_cast<double>(stats.frameStarts);
    state.counters["windows_decoded"] = static_cast<double>(stats.windowsDecoded);
    state.counters["decoded_mib"] = static_cast<double>(stats.decodedBytes) / (1 << 20);
}

void RandomReads(benchmark::State& state) {
    const std::uint64_t reads = readCount();
    for (auto _ : state) {
        ovl::image::ArchiveImageSource image(archiveDir());
        std::mt19937_64 random(25);
        for (std::uint64_t i = 0; i < reads; ++i) {
            benchmark::DoNotOptimize(image.readBytes(random() % (image.size() - kReadBytes), kReadBytes, true));
        }
        report(state, image, reads);
    }
}

void ForwardWalk(benchmark::State& state) {
    const std::uint64_t reads = readCount();
    for (auto _ : state) {
        ovl::image::ArchiveImageSource image(archiveDir());
        std::uint64_t offset = 0;
        std::uint64_t travelled = 0;
        for (std::uint64_t i = 0; i < reads; ++i) {
            benchmark::DoNotOptimize(image.readBytes(offset, kReadBytes, true));
            offset += kReadBytes + kGap;
            travelled += kReadBytes + kGap;
            if (offset + kReadBytes > image.size()) offset = offset % (image.size() - kReadBytes);
        }
        report(state, image, reads);
        state.counters["passes"] = static_cast<double>(travelled) / static_cast<double>(image.size());
    }
}

BENCHMARK(RandomReads)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ForwardWalk)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
