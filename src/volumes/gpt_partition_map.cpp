// The GUID partition table behind a protective MBR: a header in LBA 1, protected by its CRC-32,
// and an entry array protected by another.
#include <algorithm>
#include <cstring>

#include "base/tool_error.h"
#include "core/byte_order.h"
#include "core/crc32.h"
#include "volumes/partition_map_parsers.h"

namespace ovl::volumes {
namespace {

constexpr std::uint32_t kGptRevision = 0x00010000;
constexpr std::uint32_t kMinHeaderSize = 92;
constexpr std::uint32_t kMaxEntries = 16384;
constexpr std::uint32_t kMinEntrySize = 128;
constexpr std::uint32_t kMaxEntrySize = 4096;
// The count and entry size limits alone would allow 16384 * 4096 bytes, or 64 MiB; this holds the
// array read into memory to 8 MiB.
constexpr std::uint64_t kMaxEntryArray = std::uint64_t{8} << 20;

bool isHeaderAtLba1(const std::vector<std::uint8_t>& header) {
    return std::memcmp(header.data(), "EFI PART", 8) == 0 && core::loadLe64(header.data() + 24) == 1;
}

// The header sector; an image recorded with large sectors whose GPT was written for 512-byte
// sectors switches the collector to 512.
std::vector<std::uint8_t> readHeader(PartitionCollector& out) {
    // May change the collector's sector size, so readGptPartitions calls it before using
    // sectorSize() or sectorCount(). The 512-byte position is tried only when the recorded size
    // shows no header naming LBA 1.
    image::ImageSource& image = out.image();
    std::vector<std::uint8_t> header = image.readBytes(out.sectorSize(), out.sectorSize(), false);
    if (out.sectorSize() > 512 && !isHeaderAtLba1(header)) {
        std::vector<std::uint8_t> small = image.readBytes(512, 512, false);
        if (isHeaderAtLba1(small)) {
            out.useSectorSize(512);
            return small;
        }
    }
    // This can still be a sector without a valid header; the caller's checks turn that into an
    // error.
    return header;
}

// The first 16 bytes are the partition type GUID, and all zeros there marks an empty slot.
bool isUnused(const std::uint8_t* entry) {
    return std::all_of(entry, entry + 16, [](std::uint8_t b) { return b == 0; });
}

}  // namespace

bool isProtectiveMbr(const std::vector<std::uint8_t>& sector0) {
    // The four MBR entries start at 446 and are 16 bytes each, with the type at byte 4, so this
    // looks at bytes 450, 466, 482 and 498. Type 0xEE in any slot is enough.
    for (int i = 0; i < 4; ++i) {
        if (sector0[446 + 16 * i + 4] == 0xEE) return true;
    }
    return false;
}

void readGptPartitions(PartitionCollector& out) {
    image::ImageSource& image = out.image();
    std::vector<std::uint8_t> header = readHeader(out);
    const std::uint32_t headerSize = core::loadLe32(header.data() + 12);
    if (std::memcmp(header.data(), "EFI PART", 8) != 0 || core::loadLe32(header.data() + 8) != kGptRevision ||
        headerSize < kMinHeaderSize || headerSize > out.sectorSize() || core::loadLe64(header.data() + 24) != 1) {
        throw ToolError("invalid GPT header");
    }
    // The header's checksum is computed with its own field zeroed, so the stored value must be
    // saved before the fill. headerSize was already held to one sector, which keeps the checksum
    // inside the buffer.
    const std::uint32_t storedHeaderCrc = core::loadLe32(header.data() + 16);
    std::fill_n(header.begin() + 16, 4, 0);
    if (core::crc32Update(header.data(), headerSize, 0) != storedHeaderCrc)
        throw ToolError("GPT header checksum mismatch");

    const std::uint64_t sectors = out.sectorCount();
    const std::uint64_t firstUsable = core::loadLe64(header.data() + 40);
    const std::uint64_t lastUsable = core::loadLe64(header.data() + 48);
    const std::uint64_t arrayLba = core::loadLe64(header.data() + 72);
    const std::uint32_t entryCount = core::loadLe32(header.data() + 80);
    const std::uint32_t entrySize = core::loadLe32(header.data() + 84);
    // Widened before multiplying, since neither factor has been checked yet and a 32-bit product
    // could wrap to a small size.
    const std::uint64_t arrayBytes = std::uint64_t{entryCount} * entrySize;
    const std::uint64_t arrayOffset = arrayLba * out.sectorSize();  // bounded by the image once arrayLba <= sectors
    // The order matters: arrayLba is compared with the sector count before arrayOffset is used, so
    // the final subtraction is not reached with an offset past the end of the image.
    if (entryCount < 1 || entryCount > kMaxEntries || entrySize < kMinEntrySize || entrySize > kMaxEntrySize ||
        entrySize % kMinEntrySize != 0 || arrayBytes > kMaxEntryArray || lastUsable < firstUsable ||
        lastUsable >= sectors || arrayLba > sectors || arrayBytes > image.size() - arrayOffset) {
        throw ToolError("invalid GPT entry table bounds");
    }
    const std::vector<std::uint8_t> entries = image.readBytes(arrayOffset, arrayBytes, false);
    if (core::crc32Update(entries.data(), entries.size(), 0) != core::loadLe32(header.data() + 88)) {
        throw ToolError("GPT entry table checksum mismatch");
    }
    // Steps by the header's entry size, not a fixed 128; that size is at least 128, so the fields
    // read below lie within the entry.
    for (std::uint64_t at = 0; at < arrayBytes; at += entrySize) {
        const std::uint8_t* entry = entries.data() + at;
        if (isUnused(entry)) continue;
        const std::uint64_t first = core::loadLe64(entry + 32);
        const std::uint64_t last = core::loadLe64(entry + 40);
        // Both bounds are inclusive, hence the + 1 in the length: first 2048 and last 4095 make
        // 2048 sectors. Rejecting last < first beforehand keeps that subtraction from wrapping,
        // and lastUsable was already held below the sector count.
        if (first < firstUsable || last > lastUsable || last < first) throw ToolError("invalid GPT partition bounds");
        out.addPartitionVolume(first, last - first + 1);
    }
}

}  // namespace ovl::volumes
