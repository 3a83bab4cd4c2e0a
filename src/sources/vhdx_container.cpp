/*
 * Opens a VHDX image by following its structures in order: identifier, current header, region
 * table, metadata, then block allocation table. The constructor passes one list of file ranges
 * through addLogRange, locateRegions and readBat, so that the log, the regions and the blocks can
 * be tested against each other for overlap. The metadata supplies the block and sector sizes that
 * readBat needs to tell payload entries from sector-bitmap entries. What remains is a flat table
 * of file offsets, which readPayload indexes by block number.
 */
#include "sources/vhdx_container.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <set>
#include <utility>

#include "core/byte_order.h"
#include "core/crc32c.h"
#include "sources/file_ranges.h"

namespace ovl::sources {
namespace {

constexpr std::uint64_t kMiB = 1048576;
constexpr std::uint64_t kHeaderOffsets[2] = {65536, 131072};
constexpr std::uint64_t kHeaderSize = 4096;
constexpr std::uint64_t kRegionTableOffsets[2] = {196608, 262144};
constexpr std::uint64_t kRegionTableSize = 65536;
// The limit keeps a table within its 64 KiB: 2047 entries of 32 bytes take 65504, which with a
// 16-byte region table header makes 65520 and with a 32-byte metadata table header exactly 65536.
constexpr std::uint32_t kMaxEntries = 2047;
constexpr std::uint64_t kMetadataTableSize = 65536;
constexpr std::uint32_t kMaxUserItems = 1024;
constexpr std::uint64_t kMaxBlockSize = 268435456;
constexpr std::uint64_t kMaxLogicalSize = 70368744177664;  // 64 TiB
constexpr std::uint64_t kMaxBatEntries = 8388608;          // a 64 MiB table

using Guid = std::array<std::uint8_t, 16>;

// Expects 32 hex digits with letters in lower case, since the nibble arithmetic does not handle
// capitals. The pair "c2" becomes 12 << 4 | 2, or 0xC2.
Guid guidFromHex(const char* hex) {
    Guid g{};
    for (std::size_t i = 0; i < 16; ++i) {
        auto nibble = [](char c) { return static_cast<std::uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10); };
        g[i] = static_cast<std::uint8_t>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
    }
    return g;
}

// On-disk byte order.
const Guid kBatRegion = guidFromHex("6677c22d23f600429d64115e9bfd4a08");
const Guid kMetadataRegion = guidFromHex("06a27c8b90479a4bb8fe575f050f886e");

// The values index kItemGuids, kItemSizes and the present array in readGeometry, so all must keep
// the same order. kKnownItems stays last because it serves as the count.
enum KnownItem { kFileParameters, kVirtualDiskSize, kLogicalSectorSize, kPhysicalSectorSize, kPage83Data, kKnownItems };
const Guid kItemGuids[kKnownItems] = {
    guidFromHex("3767a1ca36fa434db3b633f0aa44e76b"), guidFromHex("2442a52f1bcd7648b2115dbed83bf4b8"),
    guidFromHex("1dbf41816fa90947ba47f233a8faab5f"), guidFromHex("c748a3cd5d4471449cc9e9885251c556"),
    guidFromHex("ab12cabee6b2234593efc309e000c746")};
constexpr std::uint32_t kItemSizes[kKnownItems] = {8, 8, 4, 4, 16};

Guid guidAt(const std::uint8_t* p) {
    Guid g;
    std::memcpy(g.data(), p, 16);
    return g;
}

// A header or region table is valid when its signature matches and its checksum is the
// CRC-32C of the whole structure with the checksum field taken as zero.
bool validStructure(std::vector<std::uint8_t> bytes, const char* signature) {
    if (std::memcmp(bytes.data(), signature, 4) != 0) return false;
    const std::uint32_t stored = core::loadLe32(&bytes[4]);
    // The vector was passed by value, so clearing the field here leaves the caller's bytes intact.
    std::memset(&bytes[4], 0, 4);
    return core::crc32c(bytes.data(), bytes.size()) == stored;
}

bool isMultipleOfMiB(std::uint64_t n) { return n % kMiB == 0; }

// Adding offset and length could wrap for an offset near the top of 64 bits. Subtracting from the
// file size, once offset is known not to exceed it, cannot.
bool inside(std::uint64_t offset, std::uint64_t length, std::uint64_t fileSize) {
    return offset <= fileSize && fileSize - offset >= length;
}

bool isPowerOfTwo(std::uint64_t n) { return n != 0 && (n & (n - 1)) == 0; }

// The header in force: the valid one, or of two valid ones the one with the greater sequence
// number. It must be version 1 with no active log.
std::vector<std::uint8_t> currentHeader(ContainerFile& file) {
    std::vector<std::uint8_t> headers[2];
    bool headerValid[2];
    // Both copies lie in the first 1 MiB, which the constructor has already required the file to
    // contain.
    for (int i = 0; i < 2; ++i) {
        headers[i] = file.readExact(kHeaderOffsets[i], kHeaderSize);
        headerValid[i] = validStructure(headers[i], "head");
    }
    requireContainer(headerValid[0] || headerValid[1], "both VHDX headers are corrupt");
    int current = headerValid[0] ? 0 : 1;
    if (headerValid[0] && headerValid[1]) {
        const std::uint64_t sequence0 = core::loadLe64(&headers[0][8]);
        const std::uint64_t sequence1 = core::loadLe64(&headers[1][8]);
        // With equal sequence numbers nothing tells which header is newer, so the image is refused
        // instead of picking one.
        requireContainer(sequence0 != sequence1, "VHDX headers have no current sequence");
        current = sequence1 > sequence0 ? 1 : 0;
    }
    std::vector<std::uint8_t>& header = headers[current];
    requireContainer(core::loadLe16(&header[66]) == 1, "unsupported VHDX version");
    // These 16 bytes identify the log. A nonzero value means that logged writes may still have to
    // be replayed, and since nothing here replays them, the other structures could be stale.
    requireContainer(std::all_of(&header[48], &header[64], [](std::uint8_t b) { return b == 0; }),
                     "VHDX has an active log; close or repair it with its originating tool before import");
    // header is a reference to an array element, so without the explicit move the vector would be
    // copied.
    return std::move(header);
}

// The (empty) log's place in the file, which no other structure may share.
void addLogRange(const std::vector<std::uint8_t>& header, std::uint64_t fileSize, std::vector<FileRange>& ranges) {
    const std::uint32_t logLength = core::loadLe32(&header[68]);
    // A log of length zero occupies nothing, so its offset is not examined either.
    if (logLength == 0) return;
    const std::uint64_t logOffset = core::loadLe64(&header[72]);
    requireContainer(logOffset >= kMiB && isMultipleOfMiB(logOffset) && isMultipleOfMiB(logLength) &&
                         inside(logOffset, logLength, fileSize),
                     "invalid VHDX log range");
    ranges.push_back({logOffset, logOffset + logLength});
}

// The region table in force: both valid ones must agree; table 1 is used when it is valid.
std::vector<std::uint8_t> currentRegionTable(ContainerFile& file) {
    std::vector<std::uint8_t> tables[2];
    bool tableValid[2];
    for (int i = 0; i < 2; ++i) {
        tables[i] = file.readExact(kRegionTableOffsets[i], kRegionTableSize);
        tableValid[i] = validStructure(tables[i], "regi");
    }
    requireContainer(tableValid[0] || tableValid[1], "both VHDX region tables are corrupt");
    if (tableValid[0] && tableValid[1]) {
        const std::uint32_t count = core::loadLe32(&tables[0][8]);
        // The count limit is tested before memcmp so that the comparison stays inside both tables.
        // Only the count and the entries have to match; the other header bytes are not compared.
        requireContainer(count <= kMaxEntries && count == core::loadLe32(&tables[1][8]) &&
                             std::memcmp(&tables[0][16], &tables[1][16], std::size_t(count) * 32) == 0,
                         "VHDX region tables disagree");
    }
    return std::move(tables[tableValid[0] ? 0 : 1]);
}

// Places in the file, in bytes. locateRegions returns them only when both regions were found, so
// the zero defaults never reach a caller.
struct Regions {
    std::uint64_t batOffset = 0, batLength = 0, metadataOffset = 0, metadataLength = 0;
};

// The BAT and metadata regions; every region's range joins `ranges`.
Regions locateRegions(const std::vector<std::uint8_t>& regions, std::uint64_t fileSize,
                      std::vector<FileRange>& ranges) {
    const std::uint32_t regionCount = core::loadLe32(&regions[8]);
    // Needed here as well, because currentRegionTable looks at the count only when both tables are
    // valid.
    requireContainer(regionCount <= kMaxEntries, "VHDX region count exceeds limit");

    std::set<Guid> seenRegions;
    bool haveBat = false, haveMetadata = false;
    Regions found;
    for (std::uint32_t i = 0; i < regionCount; ++i) {
        const std::uint8_t* entry = &regions[16 + std::size_t(i) * 32];
        const Guid guid = guidAt(entry);
        // insert reports false for a GUID already in the set, so a second BAT or metadata region
        // cannot replace the first.
        requireContainer(seenRegions.insert(guid).second, "duplicate VHDX region");
        const std::uint64_t offset = core::loadLe64(entry + 16);
        const std::uint32_t length = core::loadLe32(entry + 24);
        const std::uint32_t required = core::loadLe32(entry + 28);
        // Regions start after the first 1 MiB and are whole MiB in size. A region at 3 MiB with
        // length 1 MiB passes in a file of at least 4 MiB.
        requireContainer(offset >= kMiB && isMultipleOfMiB(offset) && length != 0 && isMultipleOfMiB(length) &&
                             inside(offset, length, fileSize) && required <= 1,
                         "invalid VHDX region range");
        ranges.push_back({offset, offset + length});
        if (guid == kBatRegion) {
            haveBat = true;
            found.batOffset = offset;
            found.batLength = length;
        } else if (guid == kMetadataRegion) {
            haveMetadata = true;
            found.metadataOffset = offset;
            found.metadataLength = length;
        } else {
            // An unknown optional region is skipped, but its range has already been recorded, so
            // nothing else may overlap it.
            requireContainer(required == 0, "unknown required VHDX region");
        }
    }
    requireContainer(haveBat && haveMetadata, "missing VHDX BAT or metadata region");
    return found;
}

// Filled item by item in readGeometry, in whatever order the metadata lists them, which is why the
// combined limits are checked only after the loop.
struct Geometry {
    std::uint32_t blockSize = 0;
    std::uint64_t logicalSize = 0;
    std::uint32_t sectorSize = 512;
};

// The metadata table and the five items the disk's geometry comes from.
Geometry readGeometry(ContainerFile& file, std::uint64_t metadataOffset, std::uint64_t metadataLength) {
    // locateRegions accepts only nonzero multiples of 1 MiB as a region length, so the 64 KiB
    // table fits in the region.
    const std::vector<std::uint8_t> metadata = file.readExact(metadataOffset, kMetadataTableSize);
    requireContainer(std::memcmp(metadata.data(), "metadata", 8) == 0, "VHDX metadata signature missing");
    const std::uint16_t itemCount = core::loadLe16(&metadata[10]);
    requireContainer(itemCount <= kMaxEntries, "VHDX metadata count exceeds limit");
    // Item offsets count from the start of the metadata region, not of the file, so they are kept
    // in a list of their own. The first range is the table itself.
    std::vector<FileRange> itemRanges = {{0, kMetadataTableSize}};
    // The key includes the user flag, so one GUID may occur once as a user item and once as a
    // system item.
    std::set<std::pair<Guid, bool>> seenItems;
    std::uint32_t userItems = 0;
    bool present[kKnownItems] = {};
    Geometry geometry;
    for (std::uint32_t i = 0; i < itemCount; ++i) {
        const std::uint8_t* entry = &metadata[32 + std::size_t(i) * 32];
        const Guid guid = guidAt(entry);
        const std::uint32_t offset = core::loadLe32(entry + 16);
        const std::uint32_t length = core::loadLe32(entry + 20);
        const std::uint32_t flags = core::loadLe32(entry + 24);
        requireContainer(flags <= 7, "unsupported VHDX metadata flags");
        const bool isUser = (flags & 1) != 0;
        requireContainer(seenItems.insert({guid, isUser}).second, "duplicate VHDX metadata item");
        if (isUser) requireContainer(++userItems <= kMaxUserItems, "too many VHDX user metadata items");
        // An empty item must have offset 0. A nonempty one must lie after the table and inside the
        // region, so the first possible place is offset 65536.
        const bool placed =
            length == 0 ? offset == 0
                        : length <= kMiB && offset >= kMetadataTableSize && inside(offset, length, metadataLength);
        requireContainer(length <= kMiB && placed, "VHDX metadata item outside region");
        if (length != 0) itemRanges.push_back({offset, std::uint64_t(offset) + length});

        // User items are never matched against the known GUIDs, so they cannot supply any part of
        // the geometry.
        int known = -1;
        if (!isUser) {
            for (int k = 0; k < kKnownItems; ++k) {
                if (guid == kItemGuids[k]) known = k;
            }
        }
        if (known < 0) {
            // Bit 2 marks an item that a reader has to understand. Without it an unknown item is
            // skipped, though its range still counts in the overlap check.
            requireContainer((flags & 4) == 0, "unknown required VHDX metadata or parent locator");
            continue;
        }
        // The exact size guarantees that the fixed-width loads in the switch stay inside value.
        requireContainer(length == kItemSizes[known], "invalid VHDX metadata item size");
        const std::vector<std::uint8_t> value = file.readExact(metadataOffset + offset, length);
        switch (known) {
            case kFileParameters:
                geometry.blockSize = core::loadLe32(&value[0]);
                // Only bit 0 may be set in this second word. Bit 1 marks a disk with a parent,
                // whose blocks would have to be looked up in another file.
                requireContainer(core::loadLe32(&value[4]) <= 1,
                                 "VHDX parent/differencing disks must be flattened first");
                break;
            case kVirtualDiskSize:
                geometry.logicalSize = core::loadLe64(&value[0]);
                break;
            case kLogicalSectorSize:
                geometry.sectorSize = core::loadLe32(&value[0]);
                break;
            case kPhysicalSectorSize: {
                const std::uint32_t physical = core::loadLe32(&value[0]);
                requireContainer(physical == 512 || physical == 4096, "invalid VHDX physical sector size");
                break;
            }
            default:
                break;  // page 83 data: read, not used
        }
        present[known] = true;
    }
    requireContainer(!rangesOverlap(itemRanges), "VHDX metadata or payload ranges overlap");
    // Since all five items are mandatory, the default sector size of 512 in Geometry can never
    // stand in for a missing one.
    requireContainer(std::all_of(std::begin(present), std::end(present), [](bool p) { return p; }),
                     "missing required VHDX metadata");
    requireContainer(
        geometry.blockSize >= kMiB && geometry.blockSize <= kMaxBlockSize && isPowerOfTwo(geometry.blockSize),
        "unsupported VHDX block size");
    requireContainer((geometry.sectorSize == 512 || geometry.sectorSize == 4096) && geometry.logicalSize != 0 &&
                         geometry.logicalSize % geometry.sectorSize == 0 && geometry.logicalSize <= kMaxLogicalSize,
                     "invalid VHDX virtual disk geometry");
    return geometry;
}

// The block allocation table: payload entries, with a sector-bitmap entry after every
// chunkRatio of them. Returns each block's file offset (0 for none); the ranges of present
// payload blocks and sector bitmaps join `ranges`.
std::vector<std::uint64_t> readBat(ContainerFile& file, const Regions& regions, const Geometry& geometry,
                                   std::uint64_t fileSize, std::vector<FileRange>& ranges) {
    // readGeometry has rejected a logical size of zero, so there is at least one block and
    // dataBlocks - 1 below cannot wrap.
    const std::uint64_t dataBlocks = (geometry.logicalSize + geometry.blockSize - 1) / geometry.blockSize;
    // One sector bitmap covers 2^23 sectors. With 512-byte sectors that is 4 GiB, so 32 MiB blocks
    // give a ratio of 128.
    const std::uint64_t chunkRatio = (std::uint64_t(1) << 23) * geometry.sectorSize / geometry.blockSize;
    // Counts only the bitmap entries that lie between payload entries. At a ratio of 128, 128
    // blocks need 128 entries and 200 blocks need 201, because no bitmap entry is expected after
    // the last payload entry.
    const std::uint64_t totalEntries = dataBlocks + (dataBlocks - 1) / chunkRatio;
    requireContainer(totalEntries <= kMaxBatEntries && regions.batLength >= totalEntries * 8,
                     "VHDX BAT exceeds 64 MiB budget or omits logical blocks");
    const std::vector<std::uint8_t> table = file.readExact(regions.batOffset, totalEntries * 8);
    std::vector<std::uint64_t> bat;
    bat.reserve(static_cast<std::size_t>(dataBlocks));
    for (std::uint64_t i = 0; i < totalEntries; ++i) {
        const std::uint64_t entry = core::loadLe64(&table[static_cast<std::size_t>(i) * 8]);
        // An entry holds the state in bits 0 to 2 and the offset from bit 20 up; bits 3 to 19 must
        // be zero. Entry 0x300006 is state 6 at 3 MiB.
        requireContainer((entry & 0xFFFF8) == 0, "reserved VHDX BAT bits set");
        const unsigned state = static_cast<unsigned>(entry & 7);
        const std::uint64_t offset = entry & ~std::uint64_t(0xFFFFF);
        // At a ratio of 128 every 129th entry is a bitmap, so indexes 128 and 257 are taken here.
        // They are never added to bat_, which keeps its index equal to the block number.
        if ((i + 1) % (chunkRatio + 1) == 0) {
            if (state == 0) continue;
            requireContainer(state == 6, "invalid VHDX sector bitmap state");
            requireContainer(offset >= kMiB && inside(offset, kMiB, fileSize), "VHDX payload outside file");
            ranges.push_back({offset, offset + kMiB});
            continue;
        }
        // States 0 to 3 have no data in the file. Zero can mark them because a present block must
        // start at 1 MiB or later.
        if (state <= 3) {
            bat.push_back(0);
        } else if (state == 6) {
            requireContainer(offset >= kMiB && inside(offset, geometry.blockSize, fileSize),
                             "VHDX payload outside file");
            ranges.push_back({offset, offset + geometry.blockSize});
            bat.push_back(offset);
        } else {
            // States 4, 5 and 7 end here. A partially present block would need its sector bitmap
            // and a parent to be read.
            throwContainerError("unsupported VHDX payload state");
        }
    }
    // readPayload looks blocks up by number without a bounds check, so there must be exactly one
    // entry for each block.
    requireContainer(bat.size() == dataBlocks, "VHDX BAT layout mismatch");
    return bat;
}

}  // namespace

Vhdx::Vhdx(ContainerFile file) : Container(std::move(file)) {
    const auto fileSize = static_cast<std::uint64_t>(file_.size());
    // The first 1 MiB holds the identifier, both headers and both region tables, so it is reserved
    // as a single range.
    std::vector<FileRange> ranges = {{0, kMiB}};

    requireContainer(fileSize >= kMiB, "truncated VHDX header region");
    requireContainer(std::memcmp(file_.readExact(0, 8).data(), "vhdxfile", 8) == 0, "VHDX identifier missing");
    // Runs before the region table is read, so an image with an active log is refused before its
    // other structures are interpreted.
    addLogRange(currentHeader(file_), fileSize, ranges);
    const Regions regions = locateRegions(currentRegionTable(file_), fileSize, ranges);
    // Checked once before the metadata is read and again at the end, when readBat has added the
    // blocks and bitmaps to the list.
    requireContainer(!rangesOverlap(ranges), "VHDX metadata or payload ranges overlap");
    const Geometry geometry = readGeometry(file_, regions.metadataOffset, regions.metadataLength);
    blockSize_ = geometry.blockSize;
    logicalSize_ = geometry.logicalSize;
    sectorSize_ = geometry.sectorSize;
    bat_ = readBat(file_, regions, geometry, fileSize, ranges);
    requireContainer(!rangesOverlap(ranges), "VHDX metadata or payload ranges overlap");
}

// The range must lie within logicalSize_, because bat_ is indexed directly. No sector bitmap is
// consulted: a block is either fully present or reads as zeros.
void Vhdx::readPayload(std::uint64_t offset, std::uint8_t* buffer, std::uint64_t length) {
    while (length > 0) {
        const std::uint64_t block = offset / blockSize_;
        const std::uint64_t within = offset % blockSize_;
        // Limits each step to one block, since neighbouring blocks can be far apart in the file.
        // With 1 MiB blocks, 8192 bytes from offset 1044480 are read as 4096 from block 0 and 4096
        // from block 1.
        const std::uint64_t n = std::min<std::uint64_t>(blockSize_ - within, length);
        const std::uint64_t start = bat_[static_cast<std::size_t>(block)];
        if (start == 0) {
            std::memset(buffer, 0, static_cast<std::size_t>(n));
        } else {
            file_.readInto(start + within, buffer, n);
        }
        offset += n;
        buffer += n;
        length -= n;
    }
}

}  // namespace ovl::sources
