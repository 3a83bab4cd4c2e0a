/*
 * Hands describeLdmPrivateRegion buffers that stand for the end of a disk and checks the report it
 * writes. Each buffer is zeroed and gets magics and text fields at chosen offsets; the offset
 * argument is the disk position of its first byte, and the sector size sets the step at which
 * magics are looked for. The cases cover a full record, no record, a record cut short and larger
 * sectors.
 */
#include "sources/ldm_private_region.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace ovl::sources {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::string described(const Bytes& tail, std::uint64_t offset = 1000000000, std::uint32_t sector = 512) {
    std::string report;
    describeLdmPrivateRegion(report, tail.data(), tail.size(), offset, sector);
    return report;
}

void put(Bytes& b, std::size_t at, const std::string& text) { std::memcpy(b.data() + at, text.data(), text.size()); }

// Closes the report only when a PRIVHEAD was parsed in full; the missing and truncated cases end
// without it.
const std::string companionLines =
    "\n  To find a companion disk, look for another drive whose PRIVHEAD has the same Disk Group GUID.\n"
    "  Disk Group Name is the human-readable label (usually the original Windows hostname or 'Disk Group 1').\n";

// The record starts 2048 bytes before the end, at 1046528, so its disk offset is 1000000000 +
// 1046528 = 1001046528. The later copy is only counted. The field at 176 stays zero and prints as
// (empty).
TEST(LdmPrivateRegion, ReadsTheFirstPrivheadAndCountsTheCopies) {
    Bytes tail(1 << 20);
    const std::size_t p = (1 << 20) - 2048;
    put(tail, p, "PRIVHEAD");
    put(tail, p + 48, "4c6f6e67-0000-4000-8000-000000000001");
    // The text stops at the control byte, so only "host" is printed.
    put(tail, p + 112, std::string("host\x01guid", 9));
    // Fills all 32 bytes with no terminator; the text placed right behind it, at 272, must not
    // leak into the name.
    put(tail, p + 240, std::string(32, 'N'));
    put(tail, p + 272, "beyond");
    put(tail, (1 << 20) - 512, "PRIVHEAD");
    put(tail, 4096, "TOCBLOCK");
    put(tail, 4097 * 2, "TOCBLOCK");  // not on a sector boundary
    put(tail, 8192, "VMDB");
    put(tail, 8704, "VMDB");
    EXPECT_EQ(described(tail),
              "  PRIVHEAD copies found: 2\n"
              "  TOCBLOCK copies found: 1\n"
              "  VMDB copies found:     2\n"
              "  First PRIVHEAD at disk offset 1001046528 (0.00 MiB from end)\n"
              "  Disk GUID:       4c6f6e67-0000-4000-8000-000000000001\n"
              "  Host GUID:       host\n"
              "  Disk Group GUID: (empty)\n"
              "  Disk Group Name: " +
                  std::string(32, 'N') + "\n" + companionLines);
}

TEST(LdmPrivateRegion, SaysWhatIsMissingOrCut) {
    EXPECT_EQ(described(Bytes(4096)),
              "  PRIVHEAD copies found: 0\n  TOCBLOCK copies found: 0\n  VMDB copies found:     0\n"
              "  No LDM PRIVHEAD magic in last 1 MiB — this disk doesn't actually have a dynamic-disk private "
              "region, or it's been wiped. MBR type 0x42 might be a false flag.\n");

    // Leaves 303 bytes for the record. The name field ends at 272, yet this is still too short to
    // parse; the copy is counted and located all the same.
    Bytes cut(1024 + 303);
    put(cut, 1024, "PRIVHEAD");
    EXPECT_EQ(described(cut, 0),
              "  PRIVHEAD copies found: 1\n  TOCBLOCK copies found: 0\n  VMDB copies found:     0\n"
              "  First PRIVHEAD at disk offset 1024 (0.00 MiB from end)\n"
              "  PRIVHEAD truncated — not enough bytes in tail buffer to parse full record.\n");

    // With 4096-byte sectors only multiples of 4096 are looked at.
    Bytes large(1 << 20);
    put(large, 512, "PRIVHEAD");
    put(large, 4096, "PRIVHEAD");
    EXPECT_NE(described(large, 0, 4096).find("  PRIVHEAD copies found: 1\n"), std::string::npos);
    // The copy at 4096 is the one found: (1048576 - 4096) / 1048576 = 0.996, printed as 1.00.
    EXPECT_NE(described(large, 0, 4096).find("(1.00 MiB from end)"), std::string::npos);
}

}  // namespace
}  // namespace ovl::sources
