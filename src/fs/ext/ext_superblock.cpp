/*
 * Turns the raw superblock bytes into the geometry, feature words and checksum seed the reader
 * works from, or throws. The identity and feature tests come first, then the block size, on which
 * the later bounds depend, then the group count and the checksum. Nothing is kept between calls,
 * and a result is returned only once all the tests have passed.
 */
#include "fs/ext/ext_superblock.h"

#include <algorithm>

#include "base/tool_error.h"
#include "core/byte_order.h"
#include "core/crc32c.h"

namespace ovl::fs::ext {
namespace {

constexpr std::uint16_t kMagic = 0xEF53;
constexpr std::uint32_t kCompatJournal = 0x4;
constexpr std::uint32_t kMaxLogBlockSize = 6;

bool isPowerOfTwo(std::uint32_t value) { return value != 0 && (value & (value - 1)) == 0; }

}  // namespace

ExtSuperblock parseExtSuperblock(std::span<const std::uint8_t> bytes, std::uint64_t volumeLength) {
    if (bytes.size() < kSuperblockBytes || volumeLength < kSuperblockOffset + kSuperblockBytes) {
        throw ToolError("ext read outside volume");
    }
    const std::uint8_t* s = bytes.data();
    if (core::loadLe16(s + 56) != kMagic || core::loadLe32(s + 76) > 1 || core::loadLe32(s + 72) != 0) {
        throw ToolError("unsupported ext superblock or inode creator");
    }
    ExtSuperblock sb;
    sb.incompatible = core::loadLe32(s + 96);
    sb.readOnlyCompatible = core::loadLe32(s + 100);
    sb.metadataChecksums = (sb.readOnlyCompatible & kRoCompatMetadataCsum) != 0;
    // Tested ahead of the accepted mask, which lacks this bit too, so that a volume needing replay
    // gets its own message instead of the general one.
    if ((sb.incompatible & kIncompatRecover) != 0) {
        throw ToolError("ext journal recovery is required; this reader does not replay journals");
    }
    if ((sb.incompatible & ~kIncompatAccepted) != 0 || (sb.readOnlyCompatible & kRoCompatBigalloc) != 0) {
        throw ToolError("ext filesystem uses unsupported incompatible features or bigalloc");
    }
    const std::uint32_t logBlockSize = core::loadLe32(s + 24);
    // Must precede the shift: 6 gives 65536-byte blocks, while an unchecked count of 32 or more
    // would be undefined.
    if (logBlockSize > kMaxLogBlockSize) throw ToolError("unsupported ext block size");
    sb.blockSize = 1024u << logBlockSize;

    const bool is64Bit = (sb.incompatible & kIncompat64Bit) != 0;
    sb.inodeCount = core::loadLe32(s + 0);
    sb.blockCount = core::loadLe32(s + 4);
    if (is64Bit) sb.blockCount |= std::uint64_t{core::loadLe32(s + 336)} << 32;
    sb.firstDataBlock = core::loadLe32(s + 20);
    sb.blocksPerGroup = core::loadLe32(s + 32);
    sb.inodesPerGroup = core::loadLe32(s + 40);
    // Revision 0 has no inode size field; its inodes are fixed at 128 bytes.
    sb.inodeSize = core::loadLe32(s + 76) == 0 ? 128 : core::loadLe16(s + 88);
    sb.descriptorSize = is64Bit ? core::loadLe16(s + 254) : 32;
    // A group's bitmap is one block with a bit per block or inode, so 4096-byte blocks allow at
    // most 32768 of either.
    const std::uint64_t maxPerGroup = std::uint64_t{8} * sb.blockSize;
    // Dividing the volume length avoids the overflow that multiplying an unchecked 64-bit block
    // count could cause. The nonzero and first-block tests also protect the subtraction and
    // divisions below.
    const bool invalid = sb.blockCount == 0 || volumeLength / sb.blockSize < sb.blockCount ||
                         sb.firstDataBlock != (sb.blockSize == 1024 ? 1u : 0u) || sb.firstDataBlock >= sb.blockCount ||
                         sb.blocksPerGroup == 0 || sb.blocksPerGroup > maxPerGroup || sb.inodesPerGroup == 0 ||
                         sb.inodesPerGroup > maxPerGroup || sb.inodeCount == 0 || sb.inodeSize < 128 ||
                         sb.inodeSize > sb.blockSize || !isPowerOfTwo(sb.inodeSize) || sb.descriptorSize < 32 ||
                         sb.descriptorSize > 1024 || sb.descriptorSize % 32 != 0 || (is64Bit && sb.descriptorSize < 64);
    if (invalid) throw ToolError("invalid ext filesystem geometry");

    // Rounded up so that a partial last group counts: 100000 blocks from block 0 at 32768 per
    // group make 4 groups.
    const std::uint64_t groups = (sb.blockCount - sb.firstDataBlock + sb.blocksPerGroup - 1) / sb.blocksPerGroup;
    const std::uint64_t groupsForInodes = (std::uint64_t{sb.inodeCount} + sb.inodesPerGroup - 1) / sb.inodesPerGroup;
    if (groups > kMaxGroupCount || groups < groupsForInodes) throw ToolError("ext group count limit exceeded");
    sb.groupCount = static_cast<std::uint32_t>(groups);

    std::copy(s + 104, s + 120, sb.uuid.begin());
    // A stored seed takes precedence; otherwise it is derived from the UUID, which must therefore
    // be copied first.
    sb.checksumSeed = (sb.incompatible & kIncompatCsumSeed) != 0
                          ? core::loadLe32(s + 624)
                          : core::crc32c(0xFFFFFFFF, sb.uuid.data(), sb.uuid.size());
    // The checksum fills the last 4 bytes and covers the 1020 before them; type 1 is CRC32C.
    if (sb.metadataChecksums && (s[373] != 1 || core::crc32c(0xFFFFFFFF, s, 1020) != core::loadLe32(s + 1020))) {
        throw ToolError("ext superblock checksum mismatch");
    }
    if ((sb.incompatible & (kIncompatExtents | kIncompat64Bit)) != 0 || sb.metadataChecksums) {
        sb.variantName = "ext4";
    } else if ((core::loadLe32(s + 92) & kCompatJournal) != 0) {
        sb.variantName = "ext3";
    } else {
        sb.variantName = "ext2";
    }
    return sb;
}

}  // namespace ovl::fs::ext
