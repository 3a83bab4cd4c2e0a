// SHA-256 of 1 GiB in memory through Sha256, fed in 16 MiB pieces as the capture feeds it.
// bench/sha256_vs_openssl.sh compares the rate with `openssl speed -evp sha256`.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/digest.h"

namespace {

constexpr std::size_t totalBytes = std::size_t{1} << 30;

const std::vector<std::uint8_t>& gibibyte() {
    static const std::vector<std::uint8_t> data = [] {
        std::vector<std::uint8_t> bytes(totalBytes);
        std::uint64_t state = 0x9E3779B97F4A7C15ull;
        for (auto& b : bytes) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            b = static_cast<std::uint8_t>(state);
        }
        return bytes;
    }();
    return data;
}

void BM_Sha256OneGiB(benchmark::State& state) {
    const auto& data = gibibyte();
    const auto piece = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        ovl::core::Sha256 hash;
        for (std::size_t at = 0; at < data.size(); at += piece) hash.update(data.data() + at, piece);
        std::string hex = hash.finishHex();
        benchmark::DoNotOptimize(hex);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(totalBytes));
}

BENCHMARK(BM_Sha256OneGiB)->Arg(16 << 20)->Arg(16384)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
