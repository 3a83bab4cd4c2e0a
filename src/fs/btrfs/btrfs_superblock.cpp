/*
 * Recognises a Btrfs volume from its superblock and turns those 4096 bytes into the geometry, ids
 * and tree roots that later reading starts from. The probe reads the block itself and answers with
 * a name or an empty string, while the parser is handed the bytes and throws a ToolError giving
 * the reason for a refusal. Both test the magic first and share the checksum routine, so apart
 * from the checksum type no field is used until the checksum matches.
 */
#include "fs/btrfs/btrfs_superblock.h"

#include <algorithm>
#include <cstring>

#include "base/tool_error.h"
#include "core/byte_order.h"
#include "core/crc32c.h"
#include "core/digest.h"
#include "core/xxhash64.h"

namespace ovl::fs::btrfs {
namespace {

constexpr char kMagic[] = "_BHRfS_M";
constexpr std::size_t kChecksumCovered = 32;
constexpr std::uint64_t kRootDirectoryObject = 6;

constexpr std::uint64_t kFlagMetadumps = (std::uint64_t{1} << 33) | (std::uint64_t{1} << 34);
constexpr std::uint64_t kFlagIdChange = std::uint64_t{1} << 36;
constexpr std::uint64_t kFlagConversions =
    (std::uint64_t{1} << 35) | (std::uint64_t{1} << 37) | (std::uint64_t{1} << 38) | (std::uint64_t{1} << 39);

constexpr std::uint64_t kIncompatMetadataUuid = 0x400;
constexpr std::uint64_t kIncompatZoned = 0x1000;
constexpr std::uint64_t kIncompatExtentTreeV2 = 0x2000;
constexpr std::uint64_t kIncompatRaidStripeTree = 0x4000;
// Bits 0 to 14 and bit 16. The three features refused by name lie inside this mask, so each needs
// its own test; bit 15 (0x8000) falls through to the unknown-feature refusal.
constexpr std::uint64_t kIncompatKnown = 0x17FFF;

bool hasMagic(const std::vector<std::uint8_t>& bytes) { return std::memcmp(bytes.data() + 64, kMagic, 8) == 0; }

// A power of two has a single bit set, so clearing its lowest bit leaves zero: 16384 & 16383 is 0,
// but 12288 & 12287 is 8192 and is refused.
bool validSize(std::uint32_t size, std::uint32_t low) {
    return size != 0 && (size & (size - 1)) == 0 && size >= low && size <= 65536;
}

}  // namespace

bool verifyBtrfsChecksum(std::uint16_t type, const std::uint8_t* block, std::size_t length) {
    // Without this test a length under 32 would wrap in the subtraction below and the hash would
    // run far past the block.
    if (length < 64) return false;
    const std::uint8_t* covered = block + kChecksumCovered;
    const std::size_t coveredLength = length - kChecksumCovered;
    switch (type) {
        case kChecksumCrc32c:
            return core::crc32c(covered, coveredLength) == core::loadLe32(block);
        case kChecksumXxh64:
            return core::xxh64(covered, coveredLength, 0) == core::loadLe64(block);
        case kChecksumSha256: {
            core::Sha256 sha;
            sha.update(covered, coveredLength);
            const std::array<std::uint8_t, 32> digest = sha.finish();
            return std::equal(digest.begin(), digest.end(), block);
        }
        default:
            return false;
    }
}

std::string probeBtrfs(const fs::VolumeSource& volume) {
    if (volume.length() < kSuperblockOffset + kSuperblockBytes) return {};
    const std::vector<std::uint8_t> bytes = volume.read(kSuperblockOffset, kSuperblockBytes);
    if (!hasMagic(bytes)) return {};
    const std::uint16_t type = core::loadLe16(bytes.data() + 196);
    // This checksum is not computed here, so the magic alone is enough to name the volume, and the
    // parser can then give the exact reason for refusing it.
    if (type == kChecksumBlake2) return "Btrfs";
    if (type > kChecksumBlake2) return {};
    return verifyBtrfsChecksum(type, bytes.data(), bytes.size()) ? "Btrfs" : "";
}

BtrfsSuperblock parseBtrfsSuperblock(const std::vector<std::uint8_t>& bytes, std::uint64_t volumeLength) {
    const std::uint8_t* b = bytes.data();
    if (bytes.size() < kSuperblockBytes || !hasMagic(bytes)) throw ToolError("this volume is not Btrfs");
    BtrfsSuperblock sb;
    sb.checksumType = core::loadLe16(b + 196);
    // Both type tests come before the checksum, which would fail for these types too and be
    // reported as a mismatch.
    if (sb.checksumType == kChecksumBlake2) throw ToolError("Btrfs BLAKE2 checksums are not supported");
    if (sb.checksumType > kChecksumBlake2) throw ToolError("unknown Btrfs checksum type");
    if (!verifyBtrfsChecksum(sb.checksumType, b, kSuperblockBytes)) {
        throw ToolError("Btrfs superblock checksum mismatch");
    }
    // A matching checksum does not show that the block belongs here; a copy written for another
    // offset would record that offset instead.
    if (core::loadLe64(b + 48) != kSuperblockOffset) throw ToolError("Btrfs superblock records the wrong address");
    const std::uint64_t flags = core::loadLe64(b + 56);
    if ((flags & kFlagMetadumps) != 0) {
        throw ToolError("Btrfs metadata-only image (btrfs-image dump): file data was not captured");
    }
    if ((flags & kFlagConversions) != 0) {
        throw ToolError("Btrfs volume is mid-way through an interrupted btrfstune conversion and is not readable");
    }
    // An id change does not refuse the volume; the flag is handed on together with both ids.
    sb.idChangeInProgress = (flags & kFlagIdChange) != 0;
    sb.sectorSize = core::loadLe32(b + 144);
    sb.nodeSize = core::loadLe32(b + 148);
    // The sector size is checked first because it is the lower limit for the node size: with
    // 4096-byte sectors a 16384-byte node passes and a 2048-byte one does not.
    if (!validSize(sb.sectorSize, 1024) || !validSize(sb.nodeSize, sb.sectorSize)) {
        throw ToolError("unsupported Btrfs sector or node size");
    }
    // The device count comes before the size: a multi-device volume's total counts every
    // device, so it always exceeds the one device's image and would hide the real reason.
    if (core::loadLe64(b + 136) != 1) throw ToolError("multi-device Btrfs is not readable from one disk image");
    const std::uint64_t totalBytes = core::loadLe64(b + 112);
    if (totalBytes == 0 || totalBytes > volumeLength) throw ToolError("Btrfs total size exceeds the volume");
    if (core::loadLe64(b + 128) != kRootDirectoryObject) throw ToolError("Btrfs root directory object is not 6");
    sb.incompatible = core::loadLe64(b + 188);
    if ((sb.incompatible & kIncompatZoned) != 0) throw ToolError("zoned Btrfs is not supported");
    if ((sb.incompatible & kIncompatExtentTreeV2) != 0) throw ToolError("Btrfs extent tree v2 is not supported");
    if ((sb.incompatible & kIncompatRaidStripeTree) != 0) {
        throw ToolError("Btrfs RAID stripe trees are not supported");
    }
    if ((sb.incompatible & ~kIncompatKnown) != 0) throw ToolError("Btrfs uses unknown incompatible features");
    sb.rootTreeAddress = core::loadLe64(b + 80);
    sb.chunkTreeAddress = core::loadLe64(b + 88);
    sb.rootTreeLevel = b[198];
    sb.chunkTreeLevel = b[199];
    if (sb.rootTreeLevel > kMaxTreeLevel || sb.chunkTreeLevel > kMaxTreeLevel) {
        throw ToolError("Btrfs root level exceeds 7");
    }
    const bool separateMetadataId = (sb.incompatible & kIncompatMetadataUuid) != 0;
    // With the separate-id feature the metadata id is at byte 571 and the other at 32; without it
    // the two places swap roles.
    std::copy_n(b + (separateMetadataId ? 571 : 32), 16, sb.metadataId.begin());
    std::copy_n(b + (separateMetadataId ? 32 : 571), 16, sb.alternateId.begin());
    sb.deviceId = core::loadLe64(b + 201);
    sb.deviceSize = core::loadLe64(b + 209);
    if (sb.deviceSize == 0 || sb.deviceSize > volumeLength) throw ToolError("Btrfs device size exceeds the volume");
    const std::uint32_t arraySize = core::loadLe32(b + 160);
    // The limit keeps the copy inside the block: 811 + 2048 = 2859, below 4096.
    if (arraySize > kMaxSystemChunkArray) throw ToolError("Btrfs system chunk array exceeds 2048 bytes");
    sb.systemChunkArray.assign(b + 811, b + 811 + arraySize);
    return sb;
}

}  // namespace ovl::fs::btrfs
