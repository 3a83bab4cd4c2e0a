// The up-case table of an exFAT volume: every UTF-16 code unit mapped to its upper-case unit,
// expanded from the table's compressed form (runs of units that map to themselves).
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace ovl::fs::exfat {

using ExfatUpcase = std::array<std::uint16_t, 65536>;

// Checks the table's checksum against `tableChecksum` and expands it into `out`. Throws "exFAT
// up-case table checksum mismatch", "oversized exFAT up-case table", "truncated exFAT up-case
// run", "invalid exFAT up-case run", "incomplete exFAT up-case table" or "invalid mandatory
// exFAT case mapping".
void expandExfatUpcase(std::span<const std::uint8_t> table, std::uint32_t tableChecksum, ExfatUpcase& out);

}  // namespace ovl::fs::exfat
