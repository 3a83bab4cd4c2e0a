// Hashing a whole archive folder: building MANIFEST.sha256 and verifying it.
// bench/checksum_list_vs_sha256sum.sh compares the build with `sha256sum` over the same files.
// The folder is OVL_BENCH_ARCHIVE_DIR when set; otherwise a folder of 1 GiB of chunk-sized files
// and small files is made under the temporary folder and removed at the end.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "archive/checksum_list.h"
#include "archive/checksum_verification.h"

namespace {

namespace fs = std::filesystem;

// Times the writing and the checking of the checksum list over one folder shared by both
// benchmarks. The first call of folder() adopts or makes that folder, and it lives until the
// program exits, when a folder made here is deleted. Each benchmark measures the folder's size
// with folderBytes() outside its timed loop and reports throughput from it.
struct BenchFolder {
    fs::path path;
    // Stays false for a folder named by the environment, so the destructor never deletes the
    // user's own files.
    bool owned = false;
    BenchFolder() {
        if (const char* given = std::getenv("OVL_BENCH_ARCHIVE_DIR"); given != nullptr && *given != '\0') {
            path = given;
            return;
        }
        path = fs::temp_directory_path() / ("ovl-bench-archive-" + std::to_string(std::random_device{}()));
        owned = true;
        fs::create_directories(path / "provenance");
        // The fixed seed gives the same file contents on every run; only the folder's name varies.
        std::mt19937_64 random(42);
        std::vector<std::uint64_t> block((std::size_t{1} << 20) / sizeof(std::uint64_t));
        auto fill = [&](const fs::path& file, std::size_t mebibytes) {
            std::ofstream out(file, std::ios::binary);
            for (std::size_t i = 0; i < mebibytes; ++i) {
                for (auto& word : block) word = random();
                out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
            }
        };
        // 4 × 250 MiB here and 24 × 1 MiB below make 1024 MiB, the 1 GiB of the made folder.
        for (int i = 1; i <= 4; ++i) fill(path / ("image.img.zst.part000" + std::to_string(i)), 250);
        for (int i = 0; i < 24; ++i) fill(path / "provenance" / ("photo" + std::to_string(i) + ".jpg"), 1);
    }
    ~BenchFolder() {
        if (owned) {
            // With an error code, a failed removal is dropped instead of thrown out of the
            // destructor, which would end the program.
            std::error_code ignored;
            fs::remove_all(path, ignored);
        }
    }
};

BenchFolder& folder() {
    static BenchFolder instance;
    return instance;
}

std::int64_t folderBytes() {
    std::int64_t total = 0;
    for (const auto& entry : fs::recursive_directory_iterator(folder().path)) {
        // The list itself is left out, so the total is the same before and after a build.
        if (entry.is_regular_file() && entry.path().filename() != "MANIFEST.sha256") {
            total += static_cast<std::int64_t>(entry.file_size());
        }
    }
    return total;
}

void BM_BuildChecksumList(benchmark::State& state) {
    const std::int64_t bytes = folderBytes();
    for (auto _ : state) ovl::archive::buildChecksumListUnguarded(folder().path);
    state.SetBytesProcessed(state.iterations() * bytes);
}

void BM_VerifyArchiveChecksums(benchmark::State& state) {
    // Built here, untimed, so that this benchmark also works when a filter runs it alone.
    ovl::archive::buildChecksumListUnguarded(folder().path);
    const std::int64_t bytes = folderBytes();
    for (auto _ : state) benchmark::DoNotOptimize(ovl::archive::verifyArchiveChecksums(folder().path, {}));
    state.SetBytesProcessed(state.iterations() * bytes);
}

BENCHMARK(BM_BuildChecksumList)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_VerifyArchiveChecksums)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
