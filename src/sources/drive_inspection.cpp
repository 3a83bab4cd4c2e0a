/*
 * Builds a text report on what a drive holds, using reads only. The head is read once, and the
 * partition table, signature, hex dump and zero-fill sections work from that copy, going back to
 * the drive only for boot records that lie beyond it. The optional tail and spot-check sections
 * then do their own reads. Whether a table or signature was found, and how much of the head is
 * zero, decide which conclusions the report may draw.
 */
#include "sources/drive_inspection.h"

#include <algorithm>

#include "core/text.h"
#include "sources/aligned_buffer.h"
#include "sources/filesystem_signatures.h"
#include "sources/ldm_private_region.h"
#include "sources/partition_table_listing.h"
#include "sources/raw_disk_reader.h"
#include "sources/report_text.h"

namespace ovl::sources {
namespace {

using ull = unsigned long long;

constexpr std::size_t hexDumpBytes = 64;
constexpr std::size_t zeroRatioBytes = 4096;
constexpr double essentiallyZero = 0.99;

// Integer division drops the partial sector after the addition has pushed it over: 1000 bytes with
// 512-byte sectors gives 1511 / 512 = 2, so 1024. Exact multiples stay as they are. The sector
// size must not be zero.
std::uint64_t roundUpToSectors(std::uint64_t bytes, std::uint32_t sectorSize) {
    return (bytes + sectorSize - 1) / sectorSize * sectorSize;
}

std::uint64_t alignmentFor(const BlockSource& drive) { return std::max<std::uint64_t>(4096, drive.sectorSize()); }

// Reads up to `length` bytes from the current position; fewer only at the end of the drive.
std::uint64_t readFully(BlockSource& drive, unsigned char* buffer, std::uint64_t length) {
    // One read may return less than was asked for, so the loop continues until the length is
    // reached or a read returns 0. Callers must use the returned count, because bytes after it
    // were not filled.
    std::uint64_t done = 0;
    while (done < length) {
        const std::uint64_t got = drive.read(buffer + done, length - done);
        if (got == 0) break;
        done += got;
    }
    return done;
}

InspectionBytes readRange(BlockSource& drive, std::uint64_t offset, std::uint64_t length) {
    // At least one byte is allocated even for a zero length. The returned vector is cut to the
    // bytes really read, so its size tells the caller about a short read.
    AlignedBuffer buffer(std::max<std::uint64_t>(length, 1), alignmentFor(drive));
    drive.seekTo(offset);
    const std::uint64_t got = readFully(drive, buffer.data(), length);
    return {std::vector<std::uint8_t>(buffer.data(), buffer.data() + got), offset};
}

std::uint64_t countZeros(const std::uint8_t* data, std::size_t length) {
    return static_cast<std::uint64_t>(std::count(data, data + length, std::uint8_t{0}));
}

// An extended boot record beyond the head, read where it lies without moving the report's reads.
BootRecordReader bootRecordReader(BlockSource& drive) {
    // The reader holds a reference to the drive, so it must not be used after the drive is gone.
    return [&drive](std::uint64_t lba, std::vector<std::uint8_t>& record) {
        const std::uint32_t sector = drive.sectorSize();
        std::uint64_t offset = 0;
        // The LBA comes from on-disk data and may be anything. The tests run in this order so that
        // the product is known not to have wrapped, and the offset to lie inside the drive, before
        // the subtraction.
        if (__builtin_mul_overflow(lba, std::uint64_t(sector), &offset) || offset >= drive.size() ||
            drive.size() - offset < sector) {
            return false;
        }
        AlignedBuffer buffer(sector, alignmentFor(drive));
        const ReadResult result = drive.readAt(offset, buffer.data(), sector, rawSectorTimeoutMs);
        if (!result.ok) return false;
        // A whole sector is read, but at most its first 512 bytes are handed over, also on a drive
        // with 4096-byte sectors.
        record.assign(buffer.data(), buffer.data() + std::min<std::uint64_t>(sector, 512));
        return true;
    };
}

void describeIdentity(std::string& report, const DriveInfo& info) {
    report += "\n=== Drive Inspection ===\n\n";
    report += "Drive:   " + driveName(info) + "\n";
    report += formatLine("Model:   %s\n", info.model.c_str());
    report += formatLine("Serial:  %s\n", info.serial.c_str());
    report += formatLine("Bus:     %s\n", info.bus.c_str());
    report +=
        formatLine("Size:    %s (%llu bytes)\n", core::formatByteSize(info.size).c_str(), static_cast<ull>(info.size));
    report += formatLine("Sector:  %u bytes\n", info.sectorSize);
    report += "\n";
}

// The partition table section; returns whether a GPT header or an MBR signature was seen.
bool describePartitionTable(std::string& report, const std::vector<std::uint8_t>& head, std::uint32_t sectorSize,
                            BlockSource& drive) {
    const bool mbr = head.size() >= 512 && head[510] == 0x55 && head[511] == 0xAA;
    // LBA 1 starts one sector in, at byte 512 or 4096 depending on the drive, so the test uses the
    // sector size and needs 8 more bytes for the magic.
    const bool gpt =
        head.size() >= std::uint64_t(sectorSize) + 8 && hasLiteralAt(head.data(), head.size(), sectorSize, "EFI PART");
    report += "--- Partition table ---\n";
    // GPT is tested first because a GPT disk normally carries a protective MBR too; testing the
    // MBR first would list that placeholder instead of the real partitions.
    if (gpt) {
        report += "  GPT header present at LBA 1 ('EFI PART' magic)\n";
        report += mbr ? "  Protective MBR present at LBA 0 (expected)\n"
                      : "  WARN: GPT present but no protective MBR signature\n";
        describeGptPartitions(report, head.data(), head.size(), sectorSize);
    } else if (mbr) {
        describeMbrPartitions(report, head.data(), head.size(), sectorSize, bootRecordReader(drive));
    } else {
        report += "  No MBR signature (0x55AA) and no GPT header.\n";
        report += "  Drive has no recognizable partition table.\n";
    }
    return gpt || mbr;
}

void describeSectorZero(std::string& report, const std::vector<std::uint8_t>& head) {
    const std::size_t shown = std::min(head.size(), hexDumpBytes);
    report += "\n--- Sector 0, bytes 0..63 ---\n  ";
    for (std::size_t i = 0; i < shown; ++i) {
        report += formatLine("%02x ", head[i]);
        // Breaks the dump after 16 bytes, so 64 bytes fill four rows.
        if ((i + 1) % 16 == 0) report += "\n  ";
    }
    report += "\n  \"" + printableText(head.data(), shown) + "\"\n\n";
}

void describeTail(std::string& report, BlockSource& drive) {
    report += "\n--- Tail inspection (last 1 MiB) ---\n";
    const InspectionBytes tail = readInspectTail(drive, std::min(drive.size(), inspectTailBytes));
    report += formatLine("Read %zu bytes from tail (disk offset %llu onwards).\n\n", tail.bytes.size(),
                         static_cast<ull>(tail.diskOffset));
    report += "Windows LDM scan (dynamic disk private region):\n";
    describeLdmPrivateRegion(report, tail.bytes.data(), tail.bytes.size(), tail.diskOffset, drive.sectorSize());
}

void describeSpotCheck(std::string& report, BlockSource& drive, std::int32_t count, double headZeroShare) {
    report += formatLine("\n--- Spot-check: %d samples of %zu KiB across the device ---\n", count,
                         static_cast<std::size_t>(inspectSampleBytes / 1024));
    const std::vector<SpotCheckSample> samples = spotCheckZeroFill(drive, count);
    int allZero = 0;
    for (const SpotCheckSample& s : samples) {
        // A sample without bytes is not counted as zero; comparing the counts alone would accept 0
        // == 0.
        const bool zero = s.bytesRead > 0 && s.zeroBytes == s.bytesRead;
        if (zero) ++allZero;
        const double share = s.bytesRead == 0 ? 0.0 : double(s.zeroBytes) / double(s.bytesRead);
        report +=
            formatLine("  offset=%-14llu (%s)  zero=%.2f%% %s\n", static_cast<ull>(s.offset),
                       core::formatByteSize(s.offset).c_str(), share * 100.0, zero ? "[ALL ZERO]" : "[NON-ZERO DATA]");
    }
    report += formatLine("Spot-check summary: %d/%zu samples fully zero.\n", allZero, samples.size());
    if (static_cast<std::size_t>(allZero) < samples.size()) {
        // One sample that is not fully zero is enough for this advice, while the milder text below
        // also needs a nearly zero head.
        report += "Drive contains non-zero data beyond the head — archive it if contents matter.\n";
    } else if (headZeroShare > essentiallyZero) {
        report +=
            "The drive head and all sampled regions appear zero-filled. Unsampled regions may still contain "
            "data; this result alone is not enough to skip archiving.\n";
    }
}

}  // namespace

InspectionBytes readInspectHead(BlockSource& drive) {
    return readRange(drive, 0, roundUpToSectors(inspectHeadBytes, drive.sectorSize()));
}

InspectionBytes readInspectTail(BlockSource& drive, std::uint64_t wanted) {
    const std::uint32_t sector = drive.sectorSize();
    // The clamp comes after the rounding, so the length cannot exceed the drive and the
    // subtraction below cannot wrap. On a 10 MiB drive with 512-byte sectors, a wanted 1 MiB
    // starts at 9437184.
    const std::uint64_t length = std::min(roundUpToSectors(wanted, sector), drive.size());
    const std::uint64_t start = (drive.size() - length) / sector * sector;
    return readRange(drive, start, length);
}

std::vector<SpotCheckSample> spotCheckZeroFill(BlockSource& drive, std::int32_t count) {
    std::vector<SpotCheckSample> samples;
    const std::uint64_t size = drive.size();
    if (count <= 0 || size <= inspectSampleBytes) return samples;
    const std::uint32_t sector = drive.sectorSize();
    const std::uint64_t length = roundUpToSectors(inspectSampleBytes, sector);
    AlignedBuffer buffer(length, alignmentFor(drive));
    for (std::int32_t i = 1; i <= count; ++i) {
        // Dividing by count + 1 spaces the samples inside the device: three samples of a 1 GiB
        // drive start at 268435456, 536870912 and 805306368. The next line moves each start down
        // to a sector boundary.
        std::uint64_t offset = static_cast<std::uint64_t>(double(i) / double(count + 1) * double(size));
        offset = offset / sector * sector;
        // A sample that would run past the end is moved back to fit. With 15 samples on a 1 MiB
        // drive, the last starts at 983040 with only 65536 bytes left, so it moves to 917504,
        // where sample 14 already lies; such repeats are kept. Testing offset > size first
        // protects the subtraction.
        if (offset > size || length > size - offset) offset = (size - std::min(length, size)) / sector * sector;
        drive.seekTo(offset);
        const std::uint64_t got = readFully(drive, buffer.data(), std::min(length, size - offset));
        samples.push_back({offset, got, countZeros(buffer.data(), got)});
    }
    return samples;
}

std::string buildInspectionReport(const DriveInfo& info, BlockSource& drive, std::int32_t spotCheck, bool tail) {
    std::string report;
    describeIdentity(report, info);

    const InspectionBytes head = readInspectHead(drive);
    const std::uint32_t sectorSize = drive.sectorSize();
    report += formatLine("Read %zu bytes from head of device.\n\n", head.bytes.size());
    const bool table = describePartitionTable(report, head.bytes, sectorSize, drive);

    report += "\n--- Filesystem signatures (whole-disk scan) ---\n";
    const auto signatures = scanFilesystemSignatures(head.bytes.data(), head.bytes.size());
    for (const SignatureFinding& s : signatures) {
        report += formatLine("  %-12s %s\n", s.name.c_str(), s.detail.c_str());
    }
    if (signatures.empty()) report += "  None detected at standard offsets.\n";

    describeSectorZero(report, head.bytes);

    // Only the first 4096 bytes count towards the ratio, or fewer if the head is shorter. An empty
    // head gives a share of 0, which avoids a division by zero and any claim of blankness.
    const std::size_t ratioBytes = std::min(head.bytes.size(), zeroRatioBytes);
    const double zeroShare =
        ratioBytes == 0 ? 0.0 : double(countZeros(head.bytes.data(), ratioBytes)) / double(ratioBytes);
    report += formatLine("Zero-fill ratio in first 4 KiB: %.1f%%\n", zeroShare * 100.0);
    // The share alone is not enough: a sparse partition table with 40 non-zero bytes in 4096 still
    // gives about 0.9902, above the threshold. Any table or signature found therefore rules this
    // message out.
    if (zeroShare > essentiallyZero && signatures.empty() && !table) {
        report += "Drive head is essentially zero — likely blank, TRIMed, or freshly secure-erased.\n";
    }

    if (tail) describeTail(report, drive);
    if (spotCheck >= 1) describeSpotCheck(report, drive, spotCheck, zeroShare);
    return report;
}

}  // namespace ovl::sources
