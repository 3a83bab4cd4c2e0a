// Any bytes as the records of a priority cache index: reopening the cache accepts them or throws
// ToolError, and an accepted cache counts exactly the bytes of its records.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "base/tool_error.h"
#include "capture/allocation/priority_cache_source.h"
#include "test_support/memory_block_source.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace fs = std::filesystem;
    static const fs::path folder = fs::temp_directory_path() / "ovl-priority-cache-fuzz";
    fs::remove_all(folder);
    fs::create_directories(folder);
    ovl::test::MemoryBlockSource source(std::string(64 * 1024, 'x'));
    ovl::image::AllocationPlan plan;
    plan.ranges = {{0, 4096}, {8192, 512}};
    plan.total = 4608;
    const fs::path cache = folder / "capture-priority-cache";
    std::string header;
    {
        ovl::capture::PriorityCacheSource fresh(source, cache, "fuzz", plan);
        fresh.acquirePriorityRanges({}, {}, 0, "fuzz");
        std::ifstream in(cache / "index.txt", std::ios::binary);
        std::getline(in, header);
    }
    {
        std::ofstream out(cache / "index.txt", std::ios::binary | std::ios::trunc);
        out << header << '\n';
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    try {
        ovl::capture::PriorityCacheSource reopened(source, cache, "fuzz", plan);
        std::uint64_t good = 0, failed = 0;
        for (const auto& [offset, record] : reopened.records()) (record.good ? good : failed) += record.length;
        if (good != reopened.cachedBytes() || failed != reopened.failedBytes() || good + failed > plan.total)
            std::abort();
    } catch (const ovl::ToolError&) {
    }
    return 0;
}
