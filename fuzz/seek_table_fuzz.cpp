// Any bytes as the end of a chunk file: the footer and table readers return a table or throw
// ToolError, and a table they return writes back to the bytes it was read from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "archive/seek_table.h"
#include "base/tool_error.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < ovl::archive::kSeekTableMinimumSize) return 0;
    const std::span<const std::uint8_t> file(data, size);
    try {
        const auto footer = file.last<ovl::archive::kSeekTableFooterSize>();
        const auto tableSize = ovl::archive::seekTableSizeFromFooter(footer, size, "fuzz input");
        if (!tableSize) return 0;
        const auto tableBytes = file.last(static_cast<std::size_t>(*tableSize));
        const ovl::archive::SeekTable table = ovl::archive::parseSeekTable(tableBytes);
        if (!table.present) std::abort();
        // Without per-frame checksums the table is exactly what the writer makes of it.
        if ((footer[4] & 0x83) == 0) {
            const auto written = ovl::archive::writeSeekTable(table.entries);
            if (written.size() != tableBytes.size() ||
                !std::equal(written.begin(), written.end(), tableBytes.begin())) {
                std::abort();
            }
        }
    } catch (const ovl::ToolError&) {
    }
    return 0;
}
