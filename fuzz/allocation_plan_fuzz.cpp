// Any bytes as the allocation worker's output and as the lines of a saved plan: the broker
// answers or refuses with ToolError, and every plan either side accepts is ascending, inside the
// source, adds up to its total and reads back the same after being saved.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/tool_error.h"
#include "capture/allocation/allocation_plan_broker.h"
#include "capture/allocation/saved_allocation_plan.h"
#include "test_support/memory_block_source.h"
#include "work_folder.h"

namespace {

constexpr std::uint64_t kSourceSize = 1 << 20;

void checkPlan(const ovl::image::AllocationPlan& plan) {
    std::uint64_t end = 0;
    std::uint64_t total = 0;
    for (const ovl::sources::BadRegion& r : plan.ranges) {
        if (r.length == 0 || r.offset < end || r.offset % 512 != 0 || r.offset + r.length > kSourceSize) std::abort();
        end = r.offset + r.length;
        total += r.length;
    }
    if (total != plan.total || plan.notes.size() > 256) std::abort();
    const std::string header = ovl::capture::savedAllocationPlanHeader("fuzz", kSourceSize, 512);
    try {
        if (ovl::capture::parseSavedAllocationPlan(ovl::capture::formatSavedAllocationPlan(plan, header), header,
                                                   kSourceSize, 512) != plan) {
            std::abort();
        }
    } catch (const ovl::ToolError&) {
        // A note holding a line break cannot be saved; nothing else may fail.
        for (const std::string& note : plan.notes) {
            if (note.find('\n') != std::string::npos) return;
        }
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    // A fresh folder of this input's own: runs side by side never meet, and nothing stays behind.
    const ovl::fuzz::WorkFolder work("ovl-allocation-plan-fuzz");
    ovl::test::MemoryBlockSource source(std::string(kSourceSize, 'x'));
    ovl::capture::AllocationBroker broker(source, work.path() / "allocation-response.bin");
    try {
        broker.serveAllocationWorkerOutput(bytes.data(), bytes.size());
        checkPlan(broker.finish(0));
    } catch (const ovl::ToolError&) {
    }

    const std::string header = ovl::capture::savedAllocationPlanHeader("fuzz", kSourceSize, 512);
    try {
        checkPlan(ovl::capture::parseSavedAllocationPlan(header + "\n" + std::string(bytes), header, kSourceSize, 512));
    } catch (const ovl::ToolError&) {
    }
    return 0;
}
