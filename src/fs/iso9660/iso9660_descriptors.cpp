/*
 * Reads the volume descriptors sector by sector from sector 16, keeps the first primary and the
 * first Joliet one, and checks them. The primary descriptor fixes the readable length, the smaller
 * of the declared and the captured size. Both roots are tested against that length, so it has to
 * be known before checkedRoot runs. Path tables of both descriptors end up in one list.
 */
#include "fs/iso9660/iso9660_descriptors.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "base/tool_error.h"
#include "core/byte_order.h"

namespace ovl::fs::iso9660 {
namespace {

constexpr std::uint8_t kTypePrimary = 1;
constexpr std::uint8_t kTypeSupplementary = 2;
constexpr std::uint8_t kTypeTerminator = 255;
constexpr std::size_t kRootRecordOffset = 156;
constexpr std::size_t kRootRecordBytes = 34;
constexpr std::size_t kEscapeFirst = 88;
// The last start at which a three-byte sequence still ends within byte 119.
constexpr std::size_t kEscapeLast = 117;

bool hasIdentifier(const std::uint8_t* d) { return std::memcmp(d + 1, "CD001", 5) == 0; }

// Joliet announces itself by one of three escape sequences, "%/@", "%/C" or "%/E", accepted at any
// position of the field. Other supplementary descriptors are ignored.
bool marksJoliet(const std::vector<std::uint8_t>& d) {
    for (std::size_t at = kEscapeFirst; at <= kEscapeLast; ++at) {
        if (d[at] == 0x25 && d[at + 1] == 0x2F && (d[at + 2] == 0x40 || d[at + 2] == 0x43 || d[at + 2] == 0x45)) {
            return true;
        }
    }
    return false;
}

// The root record sits inside the descriptor and must be exactly 34 bytes, with a one-byte
// identifier and the directory flag. Of the fields stored in both byte orders, the little-endian
// half is read.
IsoRoot checkedRoot(const std::vector<std::uint8_t>& d, std::uint64_t readableLength) {
    const std::uint8_t* r = d.data() + kRootRecordOffset;
    if (r[0] != kRootRecordBytes || r[32] != 1 || (r[25] & kFlagDirectory) == 0) {
        throw ToolError("invalid ISO 9660 root directory record");
    }
    IsoRoot root{core::loadLe32(r + 2), core::loadLe32(r + 10), isoShortTime(r + 18)};
    if (root.size == 0 || root.size > kMaxDirectoryBytes ||
        std::uint64_t{root.extent} * kSectorBytes + root.size > readableLength) {
        throw ToolError("ISO 9660 root directory lies outside the volume or exceeds 32 MiB");
    }
    return root;
}

void addPathTables(const std::vector<std::uint8_t>& d, std::vector<IsoPiece>& tables) {
    const std::uint32_t size = core::loadLe32(d.data() + 132);
    // Two little-endian locations are followed by two big-endian ones, all sharing one size. Zero
    // marks a table that is not recorded.
    for (const std::uint32_t location : {core::loadLe32(d.data() + 140), core::loadLe32(d.data() + 144),
                                         core::loadBe32(d.data() + 148), core::loadBe32(d.data() + 152)}) {
        if (location != 0) tables.push_back({location, size});
    }
}

}  // namespace

// Needs seven readable bytes, the amount probeIso9660 fetches.
bool isPrimaryDescriptorStart(const std::uint8_t* bytes) {
    return bytes[0] == kTypePrimary && hasIdentifier(bytes) && bytes[6] == 1;
}

IsoDescriptorSet readIsoDescriptorSet(const IsoVolumeReader& read, std::uint64_t volumeLength) {
    IsoDescriptorSet set;
    std::optional<std::vector<std::uint8_t>> primary;
    std::optional<std::vector<std::uint8_t>> joliet;
    for (std::uint32_t n = 1; n <= kMaxDescriptors; ++n) {
        // Counting from 1 makes n the number of descriptors read so far; n = 1 gives sector 16,
        // offset 32768.
        const std::uint64_t at = (15 + std::uint64_t{n}) * kSectorBytes;
        if (at + kSectorBytes > volumeLength) throw ToolError("ISO 9660 volume descriptor set is truncated");
        std::vector<std::uint8_t> d = read(at, kSectorBytes);
        // Stored before the terminator test, so the terminator is counted and allocatedRanges
        // covers its sector.
        set.descriptorCount = n;
        if (!hasIdentifier(d.data())) throw ToolError("ISO 9660 volume descriptor lacks the CD001 identifier");
        if (d[0] == kTypeTerminator) break;
        if (d[0] == kTypePrimary && !primary) {
            primary = std::move(d);
        } else if (d[0] == kTypeSupplementary && !joliet && marksJoliet(d)) {
            joliet = std::move(d);
        }
    }
    if (!primary) throw ToolError("ISO 9660 volume has no Primary Volume Descriptor");
    const std::vector<std::uint8_t>& p = *primary;
    if (p[6] != 1) throw ToolError("unsupported ISO 9660 volume descriptor version");
    const std::uint16_t blockSize = core::loadLe16(p.data() + 128);
    // These sizes get a message of their own, as real but unsupported formats; other values are
    // reported as invalid.
    if (blockSize == 512 || blockSize == 1024) {
        throw ToolError("ISO 9660 logical block size " + std::to_string(blockSize) +
                        " is not supported; only 2048-byte blocks are read");
    }
    if (blockSize != kSectorBytes) throw ToolError("invalid ISO 9660 logical block size");
    set.volumeSpaceBlocks = core::loadLe32(p.data() + 80);
    // The declared space must at least hold the 16 leading sectors and the descriptors, so 3
    // descriptors need 19 blocks.
    if (set.volumeSpaceBlocks < std::uint64_t{set.descriptorCount} + 16) {
        throw ToolError("ISO 9660 volume space size is smaller than its descriptors");
    }
    const std::uint64_t declared = std::uint64_t{set.volumeSpaceBlocks} * kSectorBytes;
    // For 1000 declared blocks (2048000 bytes) and a capture of 1024000 bytes, the readable length
    // is 1024000 and the volume counts as truncated.
    set.readableLength = std::min(volumeLength, declared);
    set.truncated = volumeLength < declared;
    set.volumeSetSize = core::loadLe16(p.data() + 120);
    set.volumeSequenceNumber = core::loadLe16(p.data() + 124);
    addPathTables(p, set.pathTables);
    set.primaryRoot = checkedRoot(p, set.readableLength);
    if (joliet) {
        const std::vector<std::uint8_t>& j = *joliet;
        // A marked but malformed Joliet descriptor fails the whole opening; there is no fallback
        // to the primary tree.
        if (j[6] != 1 || core::loadLe16(j.data() + 128) != kSectorBytes)
            throw ToolError("ISO 9660 Joliet descriptor is malformed");
        set.jolietRoot = checkedRoot(j, set.readableLength);
        set.hasJoliet = true;
        addPathTables(j, set.pathTables);
    }
    return set;
}

}  // namespace ovl::fs::iso9660
