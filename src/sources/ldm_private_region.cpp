/*
 * Walks the tail buffer one sector at a time for three magics, appends how often each was found,
 * then reports text fields from the first PRIVHEAD. The magics are matched at sector starts
 * counted from the buffer's first byte, so the buffer must begin on a sector boundary. Without a
 * PRIVHEAD, or with one cut off by the buffer's end, the report stops early with an explanation.
 */
#include "sources/ldm_private_region.h"

#include <string_view>
#include <vector>

#include "sources/report_text.h"

namespace ovl::sources {
namespace {

// The last field read ends at 240 + 32 = 272, so a record with this many bytes left covers every
// field.
constexpr std::size_t privheadParsedBytes = 304;

std::vector<std::size_t> sectorsStartingWith(const std::uint8_t* data, std::size_t length, std::uint32_t sectorSize,
                                             std::string_view literal) {
    std::vector<std::size_t> found;
    // A step of zero would never advance the loop.
    if (sectorSize == 0) return found;
    for (std::size_t at = 0; at < length; at += sectorSize) {
        if (hasLiteralAt(data, length, at, literal)) found.push_back(at);
    }
    return found;
}

std::string fieldText(const std::uint8_t* data, std::size_t maximum) {
    std::string text = printablePrefix(data, maximum, maximum);
    return text.empty() ? "(empty)" : text;
}

}  // namespace

void describeLdmPrivateRegion(std::string& report, const std::uint8_t* tail, std::size_t length,
                              std::uint64_t tailOffset, std::uint32_t sectorSize) {
    const auto privheads = sectorsStartingWith(tail, length, sectorSize, "PRIVHEAD");
    const auto tocblocks = sectorsStartingWith(tail, length, sectorSize, "TOCBLOCK");
    const auto vmdbs = sectorsStartingWith(tail, length, sectorSize, "VMDB");
    report += formatLine("  PRIVHEAD copies found: %zu\n", privheads.size());
    report += formatLine("  TOCBLOCK copies found: %zu\n", tocblocks.size());
    report += formatLine("  VMDB copies found:     %zu\n", vmdbs.size());
    if (privheads.empty()) {
        report +=
            "  No LDM PRIVHEAD magic in last 1 MiB — this disk doesn't actually have a dynamic-disk private "
            "region, or it's been wiped. MBR type 0x42 might be a false flag.\n";
        return;
    }
    // The scan runs upwards, so the front offset is the lowest one. It is below length, which
    // keeps the subtractions of p from wrapping.
    const std::size_t p = privheads.front();
    report += formatLine("  First PRIVHEAD at disk offset %llu (%.2f MiB from end)\n",
                         static_cast<unsigned long long>(tailOffset + p), double(length - p) / 1048576.0);
    if (length - p < privheadParsedBytes) {
        report += "  PRIVHEAD truncated — not enough bytes in tail buffer to parse full record.\n";
        return;
    }
    report += "  Disk GUID:       " + fieldText(tail + p + 48, 64) + "\n";
    report += "  Host GUID:       " + fieldText(tail + p + 112, 64) + "\n";
    report += "  Disk Group GUID: " + fieldText(tail + p + 176, 64) + "\n";
    report += "  Disk Group Name: " + fieldText(tail + p + 240, 32) + "\n";
    report +=
        "\n  To find a companion disk, look for another drive whose PRIVHEAD has the same Disk Group GUID.\n"
        "  Disk Group Name is the human-readable label (usually the original Windows hostname or 'Disk Group "
        "1').\n";
}

}  // namespace ovl::sources
