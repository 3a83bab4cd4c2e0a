// PAR2 set creation of a 1 GiB file in 2,000 slices at 100% and 10% redundancy, on one thread and
// on every hardware thread, against Debian's `par2 create` on the same job.
//
//   Par2Encode/<backend>/<percent>/<threads>     the recovery computation alone, input in memory
//   Par2CreateSet/<backend>/<percent>/<threads>  createPar2Set end to end: read, hash, encode, write
//   Par2CmdlineCreate/<percent>/<threads>        `par2 create -s<slice> -c<count> -f0 -t<threads> -T1`
//
// Counters: per_core_GBps is input bytes × recovery slices per second per thread; peak_MiB the
// process's peak resident memory during the run and budget_MiB the PAR2 memory budget (the
// default, or OSTRANDVALE_PAR2_MEMORY_BUDGET) plus 64 MiB for the program itself; threads_seen the most threads the
// process had while creating the set, the bench's own included (1: the set was made on the calling thread alone). A
// summary of speed-ups and ratios follows the table. The input file lives in $OVL_BENCH_DIR, else $TMPDIR, else /tmp,
// and is removed afterwards. par2cmdline gets OMP_WAIT_POLICY=PASSIVE (its threads otherwise spin while idle), 3 GB of
// memory and -T1: unless told to hash one file at a time it hashes on a thread of its own besides the -t ones, and the
// one-thread rows compare one thread in total with one thread in total.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/child_process.h"
#include "integrity/par2/aligned_buffer.h"
#include "integrity/par2/gf16_backend.h"
#include "integrity/par2/par2.h"
#include "integrity/par2/par2_create.h"
#include "integrity/par2/par2_encoder.h"
#include "integrity/par2/par2_memory_budget.h"
#include "integrity/par2/par2_workers.h"

namespace {

namespace fs = std::filesystem;
using namespace ovl;
using namespace ovl::integrity::par2;

constexpr std::uint64_t kInputBytes = std::uint64_t{1} << 30;

std::map<std::string, double>& seconds() {
    static std::map<std::string, double> table;
    return table;
}

// Processor time of the whole process (all threads) in seconds: on a machine shared with other
// work, wall time shows what the threads got, processor time what they needed.
std::map<std::string, double>& processorSeconds() {
    static std::map<std::string, double> table;
    return table;
}

double processorNow() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

std::uint64_t sliceSize() { return par2SliceSizeFor(kInputBytes); }
std::uint32_t inputSlices() { return static_cast<std::uint32_t>((kInputBytes + sliceSize() - 1) / sliceSize()); }
std::uint32_t recoveryFor(int percent) { return static_cast<std::uint32_t>((inputSlices() * percent + 99) / 100); }

fs::path benchFolder() {
    const char* base = std::getenv("OVL_BENCH_DIR");
    if (base == nullptr) base = std::getenv("TMPDIR");
    std::random_device random;
    return fs::path(base != nullptr ? base : "/tmp") / ("ovl-par2-bench-" + std::to_string(random()));
}

// The 1 GiB input, made once: in memory and as a file.
struct BenchInput {
    fs::path folder = benchFolder();
    fs::path file = folder / "image.img.zst.part0001";
    AlignedBuffer content{kInputBytes};

    BenchInput() {
        std::mt19937_64 random(2024);
        for (std::uint64_t at = 0; at < kInputBytes; at += 8) {
            const std::uint64_t word = random();
            std::memcpy(content.data() + at, &word, 8);
        }
        fs::create_directories(folder);
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(kInputBytes));
    }
    ~BenchInput() {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
};

BenchInput& input() {
    static BenchInput instance;
    return instance;
}

// Peak resident memory since the last reset, from the kernel's per-process accounting.
void resetPeakMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }
double peakMemoryMiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    }
    return 0;
}

void report(benchmark::State& state, const std::string& key, double elapsed, double processor, int percent,
            unsigned threads) {
    seconds()[key] = elapsed;
    processorSeconds()[key] = processor;
    state.counters["cpu_seconds"] = processor;
    state.SetIterationTime(elapsed);
    const double work = static_cast<double>(kInputBytes) * recoveryFor(percent);
    state.counters["per_core_GBps"] = work / elapsed / threads / 1e9;
    state.counters["seconds"] = elapsed;
}

std::string key(const char* what, int percent, unsigned threads) {
    return std::string(what) + "/" + std::to_string(percent) + "/" + std::to_string(threads);
}

void Par2Encode(benchmark::State& state) {
    const auto kind = static_cast<Gf16BackendKind>(state.range(0));
    const int percent = static_cast<int>(state.range(1));
    const auto threads = static_cast<unsigned>(state.range(2));
    if (!gf16BackendSupported(kind)) {
        state.SkipWithError("this processor lacks the backend");
        return;
    }
    const Gf16Backend backend(kind);
    state.SetLabel(backend.name);
    const std::uint32_t recovery = recoveryFor(percent);
    // The whole input as one stripe, already in the backend's layout.
    const std::uint64_t regionLength = backend.roundUp(sliceSize());
    AlignedBuffer prepared(regionLength * inputSlices());
    for (std::uint32_t i = 0; i < inputSlices(); ++i) {
        const std::uint64_t start = static_cast<std::uint64_t>(i) * sliceSize();
        backend.prepare(prepared.data() + i * regionLength, input().content.data() + start,
                        std::min(sliceSize(), kInputBytes - start));
    }
    for (auto _ : state) {
        AlignedBuffer regions(regionLength * recovery);
        std::memset(regions.data(), 0, regionLength * recovery);  // page faults stay out of the timing
        Par2Workers workers(threads);
        Par2RecoveryEncoder encoder(backend, inputSlices(), recovery, workers.threads(), par2EncodeTuningFor(backend));
        const Par2EncodeStripe stripe{prepared.data(), regions.data(), regionLength, regionLength, 0, recovery};
        const auto start = std::chrono::steady_clock::now();
        const double processorStart = processorNow();
        workers.run(
            encoder.jobCount(stripe),
            [&](std::size_t job, Par2JobContext& context) { encoder.runJob(stripe, job, context); }, [] {});
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        report(state, key(("encode-" + backend.name).c_str(), percent, threads), elapsed,
               processorNow() - processorStart, percent, threads);
    }
}

// The process's threads now, from the kernel's list of them.
double threadCount() {
    std::error_code error;
    double count = 0;
    for (auto it = fs::directory_iterator("/proc/self/task", error); !error && it != fs::directory_iterator();
         it.increment(error)) {
        ++count;
    }
    return count;
}

void Par2CreateSet(benchmark::State& state) {
    const auto kind = static_cast<Gf16BackendKind>(state.range(0));
    const int percent = static_cast<int>(state.range(1));
    const auto threads = static_cast<unsigned>(state.range(2));
    if (!gf16BackendSupported(kind)) {
        state.SkipWithError("this processor lacks the backend");
        return;
    }
    const Gf16Backend backend(kind);
    state.SetLabel(backend.name);
    const fs::path out = input().folder / "ours";
    for (auto _ : state) {
        fs::remove_all(out);
        fs::create_directories(out);
        resetPeakMemory();
        // Progress runs on the calling thread after each of its jobs; look at the threads at
        // most every 20 ms so that looking costs nothing measurable.
        double threadsSeen = threadCount();
        auto lastLook = std::chrono::steady_clock::now();
        const auto progress = [&](double) {
            const auto now = std::chrono::steady_clock::now();
            if (now - lastLook < std::chrono::milliseconds(20)) return;
            lastLook = now;
            threadsSeen = std::max(threadsSeen, threadCount());
        };
        const auto start = std::chrono::steady_clock::now();
        const double processorStart = processorNow();
        createPar2Set(input().file, out / "image.img.zst.part0001.par2", {sliceSize(), percent, 0, threads}, progress,
                      backend);
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        report(state, key(("create-" + backend.name).c_str(), percent, threads), elapsed,
               processorNow() - processorStart, percent, threads);
        state.counters["threads_seen"] = threadsSeen;
        const double budget = static_cast<double>(par2MemoryBudget()) / 1048576.0 + 64.0;
        // The bench's own copy of the input is resident too; it is not part of the job.
        const double peak = peakMemoryMiB() - 1024.0;
        state.counters["peak_MiB"] = peak;
        state.counters["budget_MiB"] = budget;
        state.counters["peak_over_budget"] = peak / budget;
    }
    fs::remove_all(out);
}

fs::path findPar2() {
    std::stringstream folders(std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        if (fs::is_regular_file(fs::path(folder) / "par2")) return fs::path(folder) / "par2";
    }
    return {};
}

void Par2CmdlineCreate(benchmark::State& state) {
    const int percent = static_cast<int>(state.range(0));
    const auto threads = static_cast<unsigned>(state.range(1));
    const fs::path par2 = findPar2();
    if (par2.empty()) {
        state.SkipWithError("par2 (par2cmdline) is not installed");
        return;
    }
    const fs::path out = input().folder / "theirs";
    for (auto _ : state) {
        fs::remove_all(out);
        fs::create_directories(out);
        fs::create_hard_link(input().file, out / input().file.filename());
        core::ProcessOptions options;
        options.workingDirectory = out;
        options.captureOutput = true;
        options.mergeStderr = true;
        const auto start = std::chrono::steady_clock::now();
        const auto result = core::runChildProcess(
            par2,
            {"create", "-q", "-m3000", "-t" + std::to_string(threads), "-T1", "-s" + std::to_string(sliceSize()),
             "-c" + std::to_string(recoveryFor(percent)), "-f0", "set.par2", input().file.filename().string()},
            options);
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (result.exitCode != 0) {
            state.SkipWithError(("par2 create failed: " + result.output).c_str());
            break;
        }
        // The child's processor time is not counted here; par2cmdline's rows compare wall time.
        report(state, key("par2cmdline", percent, threads), elapsed, 0, percent, threads);
    }
    fs::remove_all(out);
}

unsigned allThreads() { return par2ThreadCount(0); }

void registerAll() {
    const auto all = static_cast<std::int64_t>(allThreads());
    const auto avx2 = static_cast<std::int64_t>(Gf16BackendKind::avx2);
    const auto best = static_cast<std::int64_t>(supportedGf16Backends().back());
    for (std::int64_t kind : {avx2, best}) {
        for (std::int64_t percent : {100, 10}) {
            for (std::int64_t threads : {std::int64_t{1}, all}) {
                benchmark::RegisterBenchmark("Par2Encode", Par2Encode)
                    ->Args({kind, percent, threads})
                    ->Iterations(1)
                    ->UseManualTime()
                    ->Unit(benchmark::kSecond);
            }
        }
        if (best == avx2) break;
    }
    for (std::int64_t kind : {best, avx2}) {
        for (std::int64_t percent : {100, 10}) {
            for (std::int64_t threads : {std::int64_t{1}, all}) {
                benchmark::RegisterBenchmark("Par2CreateSet", Par2CreateSet)
                    ->Args({kind, percent, threads})
                    ->Iterations(1)
                    ->UseManualTime()
                    ->Unit(benchmark::kSecond);
            }
        }
        if (best == avx2) break;
    }
    for (std::int64_t percent : {100, 10}) {
        for (std::int64_t threads : {std::int64_t{1}, all}) {
            benchmark::RegisterBenchmark("Par2CmdlineCreate", Par2CmdlineCreate)
                ->Args({percent, threads})
                ->Iterations(1)
                ->UseManualTime()
                ->Unit(benchmark::kSecond);
        }
    }
}

void printSummary() {
    const auto& t = seconds();
    const auto& p = processorSeconds();
    const unsigned all = allThreads();
    auto text = [](double value) {
        std::ostringstream out;
        out.precision(2);
        out << std::fixed << value;
        return out.str();
    };
    auto ratio = [&](const std::string& a, const std::string& b) -> std::string {
        if (!t.count(a) || !t.count(b)) return "n/a";
        return text(t.at(a) / t.at(b));
    };
    // threads × 1-thread processor time / all-thread processor time: the speed-up the work
    // alone would allow, whatever else ran on the machine.
    auto bound = [&](const std::string& one, const std::string& many) -> std::string {
        if (!p.count(one) || !p.count(many) || p.at(many) <= 0) return "n/a";
        return text(p.at(one) / p.at(many) * all);
    };
    std::printf("\nSummary (1 GiB, %u slices of %llu bytes; %u hardware threads; fastest backend %s)\n", inputSlices(),
                static_cast<unsigned long long>(sliceSize()), all, selectGf16Backend().name.c_str());
    std::vector<std::string> names = {selectGf16Backend().name};
    if (names.front() != "avx2") names.push_back("avx2");
    for (int percent : {100, 10}) {
        for (const std::string& name : names) {
            const std::string create = "create-" + name;
            const std::string encode = "encode-" + name;
            std::printf(
                "  %3d%% %-6s speed-up 1 -> %u threads: createPar2Set %s (processor-time bound %s), encode %s; "
                "par2 create / ours: %s at 1 thread, %s at %u\n",
                percent, name.c_str(), all,
                ratio(key(create.c_str(), percent, 1), key(create.c_str(), percent, all)).c_str(),
                bound(key(create.c_str(), percent, 1), key(create.c_str(), percent, all)).c_str(),
                ratio(key(encode.c_str(), percent, 1), key(encode.c_str(), percent, all)).c_str(),
                ratio(key("par2cmdline", percent, 1), key(create.c_str(), percent, 1)).c_str(),
                ratio(key("par2cmdline", percent, all), key(create.c_str(), percent, all)).c_str(), all);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    setenv("OMP_WAIT_POLICY", "PASSIVE", 1);
    registerAll();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    printSummary();
    return 0;
}
