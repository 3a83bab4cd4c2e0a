// Any bytes as the records of a priority cache index: reopening the cache accepts them or throws
// ToolError, and an accepted cache counts exactly the bytes of its records.
//
// The cache lives in a folder of this run's own (work_folder.h: a name no other run can take, in
// memory-backed storage, removed at exit), so that runs side by side never meet. It is made once
// per run, both pieces of the plan read into their range files; an input then only replaces the
// index (its header, then the input) and reopens the cache, which reads the index and hashes the
// range file of every good record. Reopening writes nothing but the index (a record cut short is
// dropped from it), which the next input replaces.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/tool_error.h"
#include "capture/allocation/priority_cache_source.h"
#include "test_support/memory_block_source.h"
#include "work_folder.h"

namespace {

struct Cache {
    Cache() {
        plan.ranges = {{0, 4096}, {8192, 512}};
        plan.total = 4608;
        ovl::capture::PriorityCacheSource fresh(source, folder, "fuzz", plan);
        fresh.acquirePriorityRanges({}, {}, 0, "fuzz");
        std::ifstream in(folder / "index.txt", std::ios::binary);
        std::getline(in, header);
    }

    ovl::fuzz::WorkFolder work{"ovl-priority-cache-fuzz"};
    const std::filesystem::path folder = work.path() / "capture-priority-cache";
    ovl::test::MemoryBlockSource source{std::string(64 * 1024, 'x')};
    ovl::image::AllocationPlan plan;
    std::string header;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Cache cache;
    {
        std::ofstream out(cache.folder / "index.txt", std::ios::binary | std::ios::trunc);
        out << cache.header << '\n';
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    try {
        ovl::capture::PriorityCacheSource reopened(cache.source, cache.folder, "fuzz", cache.plan);
        std::uint64_t good = 0, failed = 0;
        for (const auto& [offset, record] : reopened.records()) (record.good ? good : failed) += record.length;
        if (good != reopened.cachedBytes() || failed != reopened.failedBytes() || good + failed > cache.plan.total) {
            std::abort();
        }
    } catch (const ovl::ToolError&) {
    }
    return 0;
}
