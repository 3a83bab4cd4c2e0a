// Makes one PAR2 set for one file, for the benchmark scripts that time it (and its peak memory,
// under /usr/bin/time -v) against `par2 create` on the same file:
//
//   par2_create_run <output-dir> <input> <percent> <threads>
//
// The slice size is the one the capture uses for that file size. The memory budget comes from
// OSTRANDVALE_PAR2_MEMORY_BUDGET as in the capture. Prints the seconds taken; exit 2 on failure.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "base/tool_error.h"
#include "core/paths.h"
#include "integrity/par2/par2.h"
#include "integrity/par2/par2_create.h"

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fputs("usage: par2_create_run <output-dir> <input> <percent> <threads>\n", stderr);
        return 1;
    }
    try {
        const std::filesystem::path output = argv[1];
        const std::filesystem::path input = argv[2];
        std::filesystem::create_directories(output);
        const std::uint64_t size = std::filesystem::file_size(input);
        const auto start = std::chrono::steady_clock::now();
        ovl::integrity::par2::createPar2Set(input, output / (input.filename().string() + ".par2"),
                                            {ovl::integrity::par2::par2SliceSizeFor(size), std::atoi(argv[3]), 0,
                                             static_cast<unsigned>(std::atoi(argv[4]))},
                                            {});
        std::printf("%.3f\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 2;
    }
}
