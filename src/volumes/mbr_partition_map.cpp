// The MBR's four primary entries and, for each extended partition, its chain of extended boot
// records, each holding one logical partition and the link to the next.
#include <algorithm>
#include <set>

#include "base/tool_error.h"
#include "sources/mbr_entry.h"
#include "volumes/partition_map_parsers.h"

namespace ovl::volumes {
namespace {

constexpr std::size_t kMaxEbrs = 128;

struct MbrEntry {
    std::uint8_t type;
    std::uint64_t first;  // sectors
    std::uint64_t count;  // sectors
};

MbrEntry entryAt(const std::vector<std::uint8_t>& record, int index) {
    const sources::MbrTableEntry e = sources::readMbrTableEntry(record.data(), index);
    return {e.type, e.firstSector, e.sectorCount};
}

bool isExtended(std::uint8_t type) { return sources::isExtendedPartitionType(type); }

// Whether every entry in use lies whole inside the image with sectors of `sectorSize` bytes.
bool entriesFit(const std::vector<MbrEntry>& inUse, std::uint64_t imageSize, std::uint64_t sectorSize) {
    const std::uint64_t sectors = imageSize / sectorSize;
    return std::all_of(inUse.begin(), inUse.end(), [&](const MbrEntry& e) {
        return e.count != 0 && e.first <= sectors && e.count <= sectors - e.first;
    });
}

// An image recorded with large sectors whose MBR was plainly written for 512-byte sectors (it
// fits only with them and reaches past half the image) is read with 512-byte sectors.
void correctSectorSize(PartitionCollector& out, const std::vector<std::uint8_t>& mbr) {
    if (out.sectorSize() <= 512) return;
    std::vector<MbrEntry> inUse;
    std::uint64_t furthestEnd = 0;
    for (int i = 0; i < 4; ++i) {
        const MbrEntry e = entryAt(mbr, i);
        if (e.type == 0 && e.count == 0) continue;
        inUse.push_back(e);
        furthestEnd = std::max(furthestEnd, e.first + e.count);
    }
    const std::uint64_t size = out.image().size();
    if (!entriesFit(inUse, size, out.sectorSize()) && entriesFit(inUse, size, 512) && furthestEnd * 512 > size / 2) {
        out.useSectorSize(512);
    }
}

void readLogicalPartitions(PartitionCollector& out, std::uint64_t start, std::uint64_t sectors) {
    if (start == 0 || sectors == 0 || start > out.sectorCount() || sectors > out.sectorCount() - start) {
        throw ToolError("invalid extended partition");
    }
    const std::uint64_t end = start + sectors;
    std::set<std::uint64_t> visited;
    std::uint64_t ebr = start;
    while (true) {
        if (visited.size() >= kMaxEbrs || visited.count(ebr) != 0 || ebr < start || ebr >= end) {
            throw ToolError("invalid or cyclic EBR chain");
        }
        visited.insert(ebr);
        const std::vector<std::uint8_t> record = out.image().readBytes(ebr * out.sectorSize(), 512, false);
        if (!hasBootSignature(record)) throw ToolError("invalid EBR signature");

        const MbrEntry logical = entryAt(record, 0);
        const std::uint64_t room = end - ebr;
        if (logical.type == 0 || isExtended(logical.type) || logical.first == 0 || logical.first >= room ||
            logical.count == 0 || logical.count > room - logical.first) {
            throw ToolError("invalid logical partition");
        }
        out.addPartitionVolume(ebr + logical.first, logical.count);

        const MbrEntry link = entryAt(record, 1);
        if (link.type == 0) return;
        if (!isExtended(link.type)) throw ToolError("invalid EBR link");
        ebr = start + link.first;  // links count from the extended partition's start
    }
}

}  // namespace

bool hasBootSignature(const std::vector<std::uint8_t>& record) { return record[510] == 0x55 && record[511] == 0xAA; }

void readMbrPartitions(PartitionCollector& out, const std::vector<std::uint8_t>& sector0) {
    correctSectorSize(out, sector0);
    for (int i = 0; i < 4; ++i) {
        const MbrEntry e = entryAt(sector0, i);
        if (e.type == 0) continue;
        if (isExtended(e.type)) {
            readLogicalPartitions(out, e.first, e.count);
        } else {
            out.addPartitionVolume(e.first, e.count);
        }
    }
}

}  // namespace ovl::volumes
