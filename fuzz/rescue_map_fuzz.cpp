// Any bytes as a ddrescue mapfile: the parser returns contiguous blocks from 0 or throws
// ToolError; the unfinished regions of a map it accepts, written out again as a map of the
// same extent, read back to the same regions.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/tool_error.h"
#include "capture/rescue/rescue_map.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    ovl::capture::RescueMap map;
    try {
        map = ovl::capture::parseRescueMap(bytes);
    } catch (const ovl::ToolError&) {
        return 0;
    }
    std::uint64_t expected = 0;
    for (const auto& block : map.blocks) {
        if (block.pos != expected || block.size == 0) std::abort();
        expected = block.pos + block.size;
    }
    const auto regions = ovl::capture::unfinishedRegions(map);
    const auto extent = ovl::capture::mapCoverageEnd(map);
    try {
        const auto again = ovl::capture::parseRescueMap(ovl::capture::renderRescueMap(extent, regions, "fuzz"));
        if (ovl::capture::unfinishedRegions(again) != regions || ovl::capture::mapCoverageEnd(again) != extent)
            std::abort();
    } catch (const ovl::ToolError&) {
        std::abort();
    }
    return 0;
}
