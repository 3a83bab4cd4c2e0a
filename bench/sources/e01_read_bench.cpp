// Sequential reading of an E01 image (made by ewfacquire, deflate fast, 64-sector chunks, from
// 128 MiB of disk-like data) through the container, beside ewfexport writing the same image as
// raw data to /dev/null. ewfexport also computes the image's MD5 as it goes.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "sources/e01_container.h"

namespace {

namespace fs = std::filesystem;
constexpr std::uint64_t kSize = 128u << 20;

// Appends runs of 4,096 to 69,631 bytes until kSize is reached, drawing each run's kind from eight
// equal cases: two give word text, two zeros, two near-identical records and two (the default)
// random bytes. So the image mixes data that deflates well with data that hardly deflates. The
// fixed seed repeats the same draws on every run.
void writeSample(const fs::path& path) {
    std::mt19937_64 random(7);
    const char* words[] = {"archive ", "sector ", "the ", "of ", "image ", "drive ", "chunk ", "file\n"};
    std::vector<char> data;
    data.reserve(kSize + 65536);
    while (data.size() < kSize) {
        const std::size_t n = 4096 + random() % 65536;
        switch (random() % 8) {
            case 0:
            case 1:
                for (std::size_t i = 0; i < n;) {
                    const char* w = words[random() % 8];
                    data.insert(data.end(), w, w + std::strlen(w));
                    i += std::strlen(w);
                }
                break;
            case 2:
            case 3:
                data.insert(data.end(), n, 0);
                break;
            case 4:
            case 5: {
                char record[128];
                for (auto& c : record) c = static_cast<char>(random());
                // One byte changes between neighbouring records, so they stay similar without
                // being exact copies. Whole records are appended, so n = 4,100 gives 33 of them,
                // 4,224 bytes.
                for (std::size_t i = 0; i < n; i += 128) {
                    record[random() % 128] = static_cast<char>(random());
                    data.insert(data.end(), record, record + 128);
                }
                break;
            }
            default:
                for (std::size_t i = 0; i < n; ++i) data.push_back(static_cast<char>(random()));
        }
    }
    // The last run usually overshoots, so the write is cut at kSize; the read benchmark compares
    // its total with exactly that size.
    std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(kSize));
}

// A failed ewfacquire is kept in problem rather than thrown, so each benchmark can skip itself
// with that message.
struct E01Set {
    fs::path folder;
    fs::path first;
    std::string problem;
    E01Set() {
        folder = fs::temp_directory_path() / ("ovl-e01-bench-" + std::to_string(::getpid()));
        fs::create_directories(folder);
        writeSample(folder / "raw.img");
        const std::string command = "ewfacquire -u -q -c deflate:fast -t '" + (folder / "image").string() + "' '" +
                                    (folder / "raw.img").string() + "' >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0) problem = "ewfacquire failed or is not installed";
        fs::remove(folder / "raw.img");
        // ewfacquire adds the .E01 extension to the target name it was given.
        first = folder / "image.E01";
    }
    ~E01Set() {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
};

// Built on the first call and shared by both benchmarks, which call it before their timed loops,
// so acquisition is not measured. The folder is removed at program exit.
const E01Set& e01Set() {
    static const E01Set set;
    return set;
}

void BM_E01SequentialRead(benchmark::State& state) {
    const E01Set& set = e01Set();
    if (!set.problem.empty()) {
        state.SkipWithError(set.problem.c_str());
        return;
    }
    std::vector<std::uint8_t> block(16u << 20);
    for (auto _ : state) {
        // A new reader each iteration starts again at the beginning of the image, so opening it is
        // part of the measured time.
        ovl::sources::Ewf ewf(set.first);
        std::uint64_t total = 0;
        while (std::uint64_t got = ewf.read(block.data(), block.size())) total += got;
        if (total != kSize) state.SkipWithError("short read");
        benchmark::DoNotOptimize(block.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

void BM_EwfexportToNull(benchmark::State& state) {
    const E01Set& set = e01Set();
    if (!set.problem.empty()) {
        state.SkipWithError(set.problem.c_str());
        return;
    }
    // The target "-" sends the raw data to standard output, which the shell discards.
    const std::string command = "ewfexport -u -q -f raw -t - '" + set.first.string() + "' >/dev/null 2>&1";
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) state.SkipWithError("ewfexport failed or is not installed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

// Wall time is needed because ewfexport works in a child process, whose processor time the
// benchmark's own CPU clock does not include.
BENCHMARK(BM_E01SequentialRead)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_EwfexportToNull)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
