// PAR2 verification and repair against Debian's par2 (par2cmdline) on the same sets:
//
//   Par2Verify/ours, Par2Verify/par2cmdline   an intact 1 GiB file with its 100% set
//   Par2Repair/ours, Par2Repair/par2cmdline   50 lost slices of the same file's 2,000-slice set
//                                             (10% redundancy); the damaged file is restored
//                                             and flushed before every run, outside the timing
//
// A summary of the medians and speed-ups against the targets (verify 2x, repair 5x) follows the
// table. Files live in $OVL_BENCH_DIR, else $TMPDIR, else
// /tmp, and are removed afterwards. par2cmdline gets OMP_WAIT_POLICY=PASSIVE (its threads
// otherwise spin while idle).
//
// One-shot commands, for bench/par2_verify_repair_memory.sh to run under /usr/bin/time -v (one
// operation per process, so that its peak resident memory is that operation's):
//   par2_verify_repair_bench create <file> <percent>     makes the file's set beside it
//   par2_verify_repair_bench verify <file.par2> <folder>  prints the verdict; exit 0 intact, 1 not
//   par2_verify_repair_bench repair <file.par2> <folder>  prints the outcome; exit 0 success, 1 not
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/atomic_file.h"
#include "core/child_process.h"
#include "integrity/par2/par2.h"
#include "integrity/par2/par2_repair.h"
#include "integrity/par2/par2_verify.h"

namespace {

namespace fs = std::filesystem;
using namespace ovl;
using namespace ovl::integrity::par2;

constexpr std::uint64_t kInputBytes = std::uint64_t{1} << 30;
const char* const kName = "image.img.zst.part0001";

// Every iteration's seconds by key.
std::map<std::string, std::vector<double>>& seconds() {
    static std::map<std::string, std::vector<double>> table;
    return table;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

fs::path benchFolder() {
    const char* base = std::getenv("OVL_BENCH_DIR");
    if (base == nullptr) base = std::getenv("TMPDIR");
    std::random_device random;
    return fs::path(base != nullptr ? base : "/tmp") / ("ovl-par2-verify-bench-" + std::to_string(random()));
}

fs::path findPar2() {
    for (const char* candidate : {"/usr/bin/par2", "/usr/local/bin/par2"}) {
        if (fs::is_regular_file(candidate)) return candidate;
    }
    return {};
}

// One folder with the file and its 100% set, another with the file and its 10% set.
struct BenchSets {
    fs::path folder = benchFolder();
    fs::path full = folder / "full";
    fs::path tenth = folder / "tenth";
    std::vector<std::uint8_t> content;
    std::vector<std::uint8_t> damaged;

    BenchSets() : content(kInputBytes) {
        std::mt19937_64 random(77);
        for (std::uint64_t at = 0; at < kInputBytes; at += 8) {
            const std::uint64_t word = random();
            std::memcpy(content.data() + at, &word, 8);
        }
        for (const auto& dir : {full, tenth}) {
            fs::create_directories(dir);
            write(dir / kName, content);
        }
        Par2::create(full, {full / kName}, 100, {});
        Par2::create(tenth, {tenth / kName}, 10, {});
        damaged = content;
        const std::uint64_t slice = par2SliceSizeFor(kInputBytes);
        for (std::uint64_t i = 0; i < 50; ++i) damaged[(i * 37 % 2000) * slice + 5] ^= 0x5A;
    }
    ~BenchSets() {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
    // Flushed, so that the write-back of one run's damaged file does not compete with the next
    // timed run for the disk.
    static void write(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
        {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        }
        core::flushFileToStableStorage(path);
    }
};

BenchSets& sets() {
    static BenchSets instance;
    return instance;
}

int runPar2(const fs::path& folder, const std::vector<std::string>& arguments) {
    setenv("OMP_WAIT_POLICY", "PASSIVE", 1);
    core::ProcessOptions options;
    options.workingDirectory = folder;
    options.captureOutput = true;
    options.mergeStderr = true;
    return core::runChildProcess(findPar2(), arguments, options).exitCode;
}

template <typename Body>
void timed(benchmark::State& state, const std::string& key, Body body) {
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        body();
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(elapsed);
        seconds()[key].push_back(elapsed);
    }
}

void Par2VerifyOurs(benchmark::State& state) {
    BenchSets& s = sets();
    const fs::path set = s.full / (std::string(kName) + ".par2");
    timed(state, "verify/ours", [&] {
        if (!verifyPar2Set(set, s.full, {}).allIntact) state.SkipWithError("not intact");
    });
}

void Par2VerifyCmdline(benchmark::State& state) {
    if (findPar2().empty()) return state.SkipWithError("par2 is not installed");
    BenchSets& s = sets();
    timed(state, "verify/par2cmdline", [&] {
        if (runPar2(s.full, {"verify", "-q", std::string(kName) + ".par2"}) != 0)
            state.SkipWithError("par2 verify failed");
    });
}

void Par2RepairOurs(benchmark::State& state) {
    BenchSets& s = sets();
    const fs::path set = s.tenth / (std::string(kName) + ".par2");
    for (auto _ : state) {
        state.PauseTiming();
        BenchSets::write(s.tenth / kName, s.damaged);
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        const auto result = repairPar2Set(set, s.tenth, {});
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(elapsed);
        seconds()["repair/ours"].push_back(elapsed);
        if (!result.success) state.SkipWithError(result.message.c_str());
    }
}

void Par2RepairCmdline(benchmark::State& state) {
    if (findPar2().empty()) return state.SkipWithError("par2 is not installed");
    BenchSets& s = sets();
    for (auto _ : state) {
        state.PauseTiming();
        BenchSets::write(s.tenth / kName, s.damaged);
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        const int code = runPar2(s.tenth, {"repair", "-q", std::string(kName) + ".par2"});
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(elapsed);
        seconds()["repair/par2cmdline"].push_back(elapsed);
        if (code != 0) state.SkipWithError("par2 repair failed");
        std::error_code ignored;
        fs::remove(s.tenth / (std::string(kName) + ".1"), ignored);  // par2's backup of the damaged file
    }
}

BENCHMARK(Par2VerifyOurs)->Name("Par2Verify/ours")->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(Par2VerifyCmdline)
    ->Name("Par2Verify/par2cmdline")
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(Par2RepairOurs)->Name("Par2Repair/ours")->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(Par2RepairCmdline)
    ->Name("Par2Repair/par2cmdline")
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

struct Summary {
    // The table is made first, so that it outlives this printer.
    Summary() { seconds(); }
    ~Summary() {
        auto& t = seconds();
        const auto ratio = [&](const char* what, double target) {
            const std::string ours = std::string(what) + "/ours", theirs = std::string(what) + "/par2cmdline";
            if (t[ours].empty() || t[theirs].empty()) return;
            const double a = median(t[ours]), b = median(t[theirs]);
            std::printf("%s: median ours %.3f s, par2cmdline %.3f s, speed-up %.2fx (target %.0fx: %s)\n", what, a, b,
                        b / a, target, b / a >= target ? "met" : "not met");
        };
        ratio("verify", 2);
        ratio("repair", 5);
    }
} summary;

int oneShot(const std::string& command, const fs::path& first, const std::string& second) {
    if (command == "create") {
        Par2::create(first.parent_path(), {first}, std::stoi(second), {});
        return 0;
    }
    if (command == "verify") {
        const auto result = verifyPar2Set(first, second, {});
        std::printf("%s\n", result.message.c_str());
        return result.allIntact ? 0 : 1;
    }
    const auto result = repairPar2Set(first, second, {});
    std::printf("%s\n", result.message.c_str());
    return result.success ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4) {
        const std::string command = argv[1];
        if (command == "create" || command == "verify" || command == "repair") {
            try {
                return oneShot(command, argv[2], argv[3]);
            } catch (const std::exception& error) {
                std::fprintf(stderr, "%s\n", error.what());
                return 2;
            }
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
