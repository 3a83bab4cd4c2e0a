/*
 * Expands the compressed up-case table into a full 65536-entry array and proves it complete. The
 * checksum is tested before any value is used; a later failure can leave `out` partly written.
 */
#include "fs/exfat/exfat_upcase.h"

#include "base/tool_error.h"
#include "core/byte_order.h"
#include "fs/exfat/exfat_checksums.h"

namespace ovl::fs::exfat {

void expandExfatUpcase(std::span<const std::uint8_t> table, std::uint32_t tableChecksum, ExfatUpcase& out) {
    if (exfatChecksum32(table, false) != tableChecksum) throw ToolError("exFAT up-case table checksum mismatch");
    const std::size_t values = table.size() / 2;
    std::size_t j = 0;
    for (std::size_t i = 0; i < values; ++i) {
        if (j == out.size()) throw ToolError("oversized exFAT up-case table");
        const std::uint16_t value = core::loadLe16(&table[2 * i]);
        // At index 0xFFFF the value is that unit's mapping: no run can follow there.
        if (value != 0xFFFF || j == 0xFFFF) {
            out[j++] = value;
            continue;
        }
        // The value after 0xFFFF is a run length, not a mapping. At j = 0 the pair 0xFFFF, 0x0061
        // maps units 0 to 96 to themselves, so the next value belongs to 'a'.
        if (++i >= values) throw ToolError("truncated exFAT up-case run");
        const std::size_t k = core::loadLe16(&table[2 * i]);
        if (k == 0 || j + k > out.size()) throw ToolError("invalid exFAT up-case run");
        for (const std::size_t end = j + k; j < end; ++j) out[j] = static_cast<std::uint16_t>(j);
    }
    if (j != out.size()) throw ToolError("incomplete exFAT up-case table");
    // ASCII must fold in the standard way, whatever the volume's table says about other units.
    for (std::uint16_t c = 0; c < 128; ++c) {
        const std::uint16_t expected = c >= 'a' && c <= 'z' ? static_cast<std::uint16_t>(c - 'a' + 'A') : c;
        if (out[c] != expected) throw ToolError("invalid mandatory exFAT case mapping");
    }
}

}  // namespace ovl::fs::exfat
