/*
 * Turns the head of a drive into report lines, through one listing for MBR entries and another for
 * GPT entries. The MBR listing prints the four table entries first and then follows each extended
 * partition's chain, taking boot records from the head or, beyond it, from the caller's reader.
 * One running number passes through all chains. The GPT listing works from the head alone and cuts
 * the entry array to what fits there. Offsets taken from the disk are checked against overflow and
 * the buffer length before they are used.
 */
#include "sources/partition_table_listing.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <set>
#include <utility>

#include "core/byte_order.h"
#include "core/text.h"
#include "sources/mbr_entry.h"
#include "sources/report_text.h"

namespace ovl::sources {
namespace {

using ull = unsigned long long;

constexpr std::size_t bootRecordSize = 512;
// Used for the wording of messages; the bounds checks rely on the length passed in.
constexpr unsigned headKiB = 128;

std::string mbrTypeText(std::uint8_t type) {
    std::string text = formatLine("0x%02x", type);
    const char* name = mbrPartitionTypeName(type);
    if (*name != '\0') text += std::string(" (") + name + ")";
    return text;
}

// All three fields must be zero: an entry of type 0 that still has a start or a size is listed, as
// "Empty".
bool isUnused(const MbrTableEntry& e) { return e.type == 0 && e.firstSector == 0 && e.sectorCount == 0; }

// The boot record at `lba`: from the head when it lies there, else through the reader.
bool fetchBootRecord(const std::uint8_t* head, std::size_t length, std::uint32_t sectorSize, std::uint64_t lba,
                     const BootRecordReader& readRecord, std::vector<std::uint8_t>& record) {
    std::uint64_t offset = 0;
    // A wrapped product could land inside the head and pass off the wrong sector as the record.
    if (__builtin_mul_overflow(lba, static_cast<std::uint64_t>(sectorSize), &offset)) return false;
    // The first test keeps the subtraction from wrapping. With a 131072-byte head and 512-byte
    // sectors, LBA 255 starts at 130560 and just fits, while LBA 256 starts at 131072 and goes to
    // the reader.
    if (offset < length && bootRecordSize <= length - offset) {
        record.assign(head + offset, head + offset + bootRecordSize);
        return true;
    }
    // An empty reader counts as a failed read. The size is checked because the caller indexes
    // bytes 510 and 511 of the record.
    if (!readRecord || !readRecord(lba, record)) return false;
    return record.size() >= bootRecordSize;
}

// Follows one extended partition's chain of extended boot records. Link entries count from
// the extended partition's start, logical entries from their own record. A hostile chain that
// loops, leaves the extended partition or runs on without end stops with a warning line.
void describeLogicalPartitions(std::string& report, const std::uint8_t* head, std::size_t length,
                               std::uint32_t sectorSize, const BootRecordReader& readRecord,
                               const MbrTableEntry& extended, unsigned& nextNumber) {
    // Widened to 64 bits so that the sum of two 32-bit disk values cannot wrap.
    const std::uint64_t start = extended.firstSector;
    const std::uint64_t end = start + extended.sectorCount;
    std::set<std::uint64_t> visited;
    std::vector<std::uint8_t> record;
    std::uint64_t ebr = start;
    while (true) {
        // Tested before the record is fetched, so a chain that points back to itself lists no
        // partition twice. The same set supplies the record count for the limit below.
        if (visited.count(ebr) != 0) {
            report += formatLine("  WARN: EBR chain loops back to LBA %llu; stopping\n", static_cast<ull>(ebr));
            return;
        }
        if (visited.size() >= maxListedExtendedBootRecords) {
            report += formatLine("  WARN: EBR chain longer than %zu records; stopping\n", maxListedExtendedBootRecords);
            return;
        }
        // The end is exclusive. A start of 0 is refused because it would make the drive's own
        // first sector the first link of the chain.
        if (ebr < start || ebr >= end || start == 0) {
            report += formatLine("  WARN: EBR at LBA %llu lies outside the extended partition; stopping\n",
                                 static_cast<ull>(ebr));
            return;
        }
        visited.insert(ebr);
        if (!fetchBootRecord(head, length, sectorSize, ebr, readRecord, record)) {
            report += formatLine("  WARN: EBR at LBA %llu could not be read; stopping\n", static_cast<ull>(ebr));
            return;
        }
        if (record[510] != 0x55 || record[511] != 0xAA) {
            report += formatLine("  WARN: EBR at LBA %llu has no 0x55AA signature; stopping\n", static_cast<ull>(ebr));
            return;
        }
        const MbrTableEntry logical = readMbrTableEntry(record.data(), 0);
        // An unused logical entry takes no number and does not end the chain; the link entry is
        // still followed.
        if (!isUnused(logical)) {
            // For an extended partition at 1000000 and a record at 1204800, a logical entry with
            // first sector 2048 starts at 1206848.
            const std::uint64_t first = ebr + logical.firstSector;
            report += formatLine("  Logical[%u]: type=%s  startLBA=%llu  size=%s\n", nextNumber,
                                 mbrTypeText(logical.type).c_str(), static_cast<ull>(first),
                                 core::formatByteSize(std::uint64_t(sectorSize) * logical.sectorCount).c_str());
            report += formatLine("          boot=0x%02x  startByte=%llu  ebrLBA=%llu\n", logical.bootFlag,
                                 static_cast<ull>(first * sectorSize), static_cast<ull>(ebr));
            ++nextNumber;
        }
        const MbrTableEntry link = readMbrTableEntry(record.data(), 1);
        // An unused link is the normal end of a chain, so it gives no warning.
        if (isUnused(link)) return;
        if (!isExtendedPartitionType(link.type)) {
            report += formatLine("  WARN: EBR at LBA %llu links with type 0x%02x; stopping\n", static_cast<ull>(ebr),
                                 link.type);
            return;
        }
        // Added to the partition's start, not to the current record: start 1000000 and link 204800
        // give 1204800. The new value is untested here; the checks at the top of the loop decide
        // whether it is read.
        ebr = start + link.firstSector;
    }
}

struct GptTypeName {
    const char* guid;
    const char* name;
};

// The GUIDs must be lower case, as guidText writes them, because the lookup compares exactly. The
// array size must equal the number of rows: a surplus element would hold null pointers, and
// comparing a string with one is undefined.
constexpr std::array<GptTypeName, 20> gptTypeNames{{
    {"c12a7328-f81f-11d2-ba4b-00a0c93ec93b", "EFI System"},
    {"024dee41-33e7-11d3-9d69-0008c781f39f", "MBR Partition Scheme"},
    {"21686148-6449-6e6f-744e-656564454649", "BIOS boot"},
    {"ebd0a0a2-b9e5-4433-87c0-68b6b72699c7", "Microsoft Basic Data"},
    {"e3c9e316-0b5c-4db8-817d-f92df00215ae", "Microsoft Reserved"},
    {"de94bba4-06d1-4d40-a16a-bfd50179d6ac", "Microsoft Recovery"},
    {"0fc63daf-8483-4772-8e79-3d69d8477de4", "Linux filesystem"},
    {"0657fd6d-a4ab-43c4-84e5-0933c84b4f4f", "Linux swap"},
    {"e6d6d379-f507-44c2-a23c-238f2a3df928", "Linux LVM"},
    {"a19d880f-05fc-4d3b-a006-743f0f84911e", "Linux RAID"},
    {"44479540-f297-41b2-9af7-d131d5f0458a", "Linux root (x86)"},
    {"4f68bce3-e8cd-4db1-96e7-fbcaf984b709", "Linux root (x86-64)"},
    {"933ac7e1-2eb4-4f13-b844-0e14e2aef915", "Linux /home"},
    {"bc13c2ff-59e6-4262-a352-b275fd6f7172", "Linux /boot"},
    {"ca7d7ccb-63ed-4c53-861c-1742536059cc", "LUKS"},
    {"48465300-0000-11aa-aa11-00306543ecac", "Apple HFS+"},
    {"7c3457ef-0000-11aa-aa11-00306543ecac", "Apple APFS"},
    {"6a898cc3-1dd2-11b2-99a6-080020736631", "ZFS / Solaris /usr"},
    {"55465300-0000-11aa-aa11-00306543ecac", "Apple UFS"},
    {"426f6f74-0000-11aa-aa11-00306543ecac", "Apple Boot (Recovery HD)"},
}};

constexpr std::size_t gptHeaderSize = 92;
constexpr std::size_t gptNameUnits = 36;

// Reads up to 36 little-endian 16-bit units from byte 56, stopping at the first zero. The field
// ends at 56 + 72 = 128, the smallest entry size the caller accepts. Units outside ASCII become
// '?', so a surrogate pair shows as two.
std::string gptEntryName(const std::uint8_t* entry) {
    std::string name;
    for (std::size_t i = 0; i < gptNameUnits; ++i) {
        const std::uint16_t unit = static_cast<std::uint16_t>(entry[56 + 2 * i] | entry[57 + 2 * i] << 8);
        if (unit == 0) break;
        name.push_back(unit < 128 ? static_cast<char>(unit) : '?');
    }
    return name;
}

// Both LBAs are inclusive: 2048 to 4095 is 2048 sectors, or 1 MiB with 512-byte sectors.
std::string gptSizeText(std::uint64_t first, std::uint64_t last, std::uint32_t sectorSize) {
    if (last < first) return "(invalid LBA range)";
    std::uint64_t bytes = 0;
    // The full 64-bit range is tested first, since adding 1 to it would wrap to 0 and look like an
    // empty partition.
    if (last - first == UINT64_MAX || __builtin_mul_overflow(last - first + 1, std::uint64_t(sectorSize), &bytes)) {
        return "(size overflow)";
    }
    return core::formatByteSize(bytes);
}

}  // namespace

// Unknown types give an empty string rather than null, so callers can test the first character
// without a null check.
const char* mbrPartitionTypeName(std::uint8_t type) {
    switch (type) {
        case 0x00:
            return "Empty";
        case 0x01:
            return "FAT12";
        case 0x04:
            return "FAT16 <32M";
        case 0x05:
            return "Extended (CHS)";
        case 0x06:
            return "FAT16";
        case 0x07:
            return "NTFS/exFAT/HPFS";
        case 0x0B:
            return "FAT32 (CHS)";
        case 0x0C:
            return "FAT32 (LBA)";
        case 0x0E:
            return "FAT16 (LBA)";
        case 0x0F:
            return "Extended (LBA)";
        case 0x11:
            return "Hidden FAT12";
        case 0x27:
            return "Windows Recovery";
        case 0x82:
            return "Linux swap / Solaris";
        case 0x83:
            return "Linux filesystem";
        case 0x85:
            return "Linux extended";
        case 0x8E:
            return "Linux LVM";
        case 0xA5:
            return "FreeBSD";
        case 0xA6:
            return "OpenBSD";
        case 0xA9:
            return "NetBSD";
        case 0xAF:
            return "Apple HFS+";
        case 0xBF:
            return "Solaris";
        case 0xEE:
            return "GPT Protective";
        case 0xEF:
            return "EFI System";
        case 0xFD:
            return "Linux RAID";
        default:
            return "";
    }
}

// The first three groups are stored little-endian and are reversed here; the last eight bytes keep
// their order. Stored bytes 28 73 2a c1 1f f8 d2 11 ba 4b therefore begin the text
// c12a7328-f81f-11d2-ba4b.
std::string guidText(const std::uint8_t* g) {
    return formatLine("%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", g[3], g[2], g[1], g[0],
                      g[5], g[4], g[7], g[6], g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
}

const char* gptPartitionTypeName(const std::string& guid) {
    for (const auto& entry : gptTypeNames) {
        if (guid == entry.guid) return entry.name;
    }
    return "";
}

void describeMbrPartitions(std::string& report, const std::uint8_t* head, std::size_t length, std::uint32_t sectorSize,
                           const BootRecordReader& readRecord) {
    // Written on the caller's word, before the length check; a head shorter than a boot record
    // gets this line and nothing more.
    report += "  MBR signature: 0x55AA present\n";
    if (length < bootRecordSize) return;
    bool any = false;
    // Extended entries are set aside so that all four table entries are printed before any chain
    // is followed.
    std::vector<MbrTableEntry> extended;
    for (int i = 0; i < 4; ++i) {
        const MbrTableEntry e = readMbrTableEntry(head, i);
        if (isUnused(e)) continue;
        any = true;
        report += formatLine("  MBR[%d]: type=%s  startLBA=%u  size=%s\n", i, mbrTypeText(e.type).c_str(),
                             e.firstSector, core::formatByteSize(std::uint64_t(sectorSize) * e.sectorCount).c_str());
        report += formatLine("          boot=0x%02x  startByte=%llu\n", e.bootFlag,
                             static_cast<ull>(std::uint64_t(sectorSize) * e.firstSector));
        if (isExtendedPartitionType(e.type)) extended.push_back(e);
    }
    if (!any) report += "  (all 4 MBR partition entries are zero)\n";
    // Logical partitions are numbered from 5, as the system names their devices.
    unsigned nextNumber = 5;
    // nextNumber is passed by reference, so a second extended partition continues the numbering
    // where the first stopped.
    for (const MbrTableEntry& e : extended) {
        describeLogicalPartitions(report, head, length, sectorSize, readRecord, e, nextNumber);
    }
}

void describeGptPartitions(std::string& report, const std::uint8_t* head, std::size_t length,
                           std::uint32_t sectorSize) {
    // The header occupies the second sector. With 512-byte sectors the head needs at least 512 +
    // 92 = 604 bytes; the first comparison keeps the subtraction from wrapping.
    if (length < sectorSize || length - sectorSize < gptHeaderSize) {
        report += "  GPT header truncated in first 128 KiB read\n";
        return;
    }
    const std::uint8_t* header = head + sectorSize;
    const std::uint64_t entriesLba = core::loadLe64(header + 72);
    const std::uint32_t count = core::loadLe32(header + 80);
    const std::uint32_t entrySize = core::loadLe32(header + 84);
    report += formatLine("  GPT: %u entries, entrySize=%u, entriesLBA=%llu\n", count, entrySize,
                         static_cast<ull>(entriesLba));
    // The lower bound guarantees that the type, LBA and name fields, which end at byte 128, lie
    // within each entry.
    if (entrySize < 128 || entrySize > 4096 || entrySize % 8 != 0) {
        report += "  WARN: invalid GPT partition entry size; skipping entries\n";
        return;
    }
    std::uint64_t offset = 0;
    if (__builtin_mul_overflow(entriesLba, std::uint64_t(sectorSize), &offset)) {
        report += "  WARN: GPT partition entry offset overflows uint64_t\n";
        return;
    }
    // From here on the offset is below length, so the room computed next is at least one byte.
    if (offset >= length) {
        report += formatLine("  (partition entry array starts beyond %u KiB read)\n", headKiB);
        return;
    }
    const std::uint64_t room = length - offset;
    std::uint64_t examined = count;
    // The product of two 32-bit values fits in 64 bits. With a 131072-byte head, 512-byte sectors
    // and entries at LBA 2, room is 130048 bytes, enough for 1016 entries of 128 bytes. A larger
    // count is cut to that, dropping a partial last entry.
    if (std::uint64_t(count) * entrySize > room) {
        report += formatLine("  (partition entry array extends beyond %u KiB read — showing only entries that fit)\n",
                             headKiB);
        examined = std::min<std::uint64_t>(count, room / entrySize);
    }
    bool any = false;
    for (std::uint64_t k = 0; k < examined; ++k) {
        const std::uint8_t* entry = head + offset + k * entrySize;
        static constexpr std::uint8_t zeroGuid[16] = {};
        // Slots with a zero type GUID are skipped but k still advances, so the printed numbers are
        // positions in the array and may have gaps.
        if (std::memcmp(entry, zeroGuid, sizeof zeroGuid) == 0) continue;
        any = true;
        const std::string type = guidText(entry);
        const char* name = gptPartitionTypeName(type);
        const std::uint64_t first = core::loadLe64(entry + 32);
        const std::uint64_t last = core::loadLe64(entry + 40);
        report += formatLine("  GPT[%llu]: %s\n", static_cast<ull>(k), type.c_str());
        report += formatLine("          type=%s\n", *name != '\0' ? name : "(unknown)");
        report += formatLine("          firstLBA=%llu  size=%s  name=\"%s\"\n", static_cast<ull>(first),
                             gptSizeText(first, last, sectorSize).c_str(), gptEntryName(entry).c_str());
    }
    if (!any) report += "  (no non-empty GPT partition entries in range)\n";
}

}  // namespace ovl::sources
