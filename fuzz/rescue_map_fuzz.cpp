// Any bytes as a ddrescue mapfile: the parser returns contiguous blocks from 0 or throws
// ToolError; the unfinished regions of a map it accepts, written out again as a map of the
// same extent, read back to the same regions.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "capture/rescue/rescue_map.h"
#include "base/tool_error.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    ovl::RescueMap map;
    try {
        map = ovl::parseRescueMap(bytes);
    } catch (const ovl::ToolError&) {
        return 0;
    }
    std::uint64_t expected = 0;
    for (const auto& block : map.blocks) {
        if (block.pos != expected || block.size == 0) std::abort();
        expected = block.pos + block.size;
    }
    const auto regions = ovl::unfinishedRegions(map);
    const auto extent = ovl::mapCoverageEnd(map);
    try {
        const auto again = ovl::parseRescueMap(ovl::renderRescueMap(extent, regions, "fuzz"));
        if (ovl::unfinishedRegions(again) != regions || ovl::mapCoverageEnd(again) != extent) std::abort();
    } catch (const ovl::ToolError&) {
        std::abort();
    }
    return 0;
}
