/*
 * Turns the raw bytes of one inode into an Inode, in two stages. Structural checks come first and
 * throw, so no field of a damaged inode reaches the caller. Sound inodes whose data can't be
 * extracted are still returned, with the explanation in reason, so they can be listed.
 */
#include "fs/xfs/xfs_inode.h"

#include <algorithm>

#include "base/tool_error.h"
#include "core/byte_order.h"
#include "fs/xfs/xfs_checksum.h"

namespace ovl::fs::xfs {
namespace {

constexpr std::uint16_t kInodeMagic = 0x494E;  // "IN"
constexpr std::uint16_t kFlagRealtime = 0x1;
constexpr std::uint8_t kFlag2BigTime = 0x8;
constexpr std::uint8_t kFlag2ExtentCounters64 = 0x10;
constexpr std::uint16_t kTypeSymlink = 0xA;
constexpr std::uint64_t kVersion3Literal = 176;
constexpr std::uint64_t kVersion2Literal = 100;
constexpr std::int64_t kBigTimeEpochOffset = 2147483648LL;

// The first matching condition wins, so a free inode is reported as free whatever its type bits
// say. An empty string means the data can be extracted.
std::string inodeReason(const Inode& inode, std::uint32_t links) {
    const std::uint16_t type = inode.mode >> 12;
    if (inode.mode == 0 || links == 0) return "XFS inode is free or has no links";
    if (type == kTypeSymlink) return "XFS symbolic links are not extracted";
    if (type != kTypeDirectory && type != kTypeRegular) return "XFS special files are not extracted";
    if ((inode.flags & kFlagRealtime) != 0) return "XFS realtime files live on a separate device";
    // Local format passes for directories, whose entries can sit in the inode itself.
    if (inode.format == kFormatLocal && !inode.directory)
        return "XFS regular file in local inode format is not supported";
    if (inode.format == kFormatLocal || inode.format == kFormatExtents || inode.format == kFormatBtree) {
        if ((inode.size >> 63) != 0) return "XFS file size exceeds the reader limit";
        return {};
    }
    return "XFS inode format " + std::to_string(inode.format) + " is not supported";
}

}  // namespace

Inode parseXfsInode(std::vector<std::uint8_t> raw, std::uint64_t number, const XfsSuperblock& sb) {
    const std::uint8_t* b = raw.data();
    // The size test also keeps raw.size() - literalOffset below from wrapping.
    if (raw.size() < kVersion3Literal || core::loadBe16(b) != kInodeMagic) throw ToolError("XFS inode magic mismatch");
    const std::uint8_t version = b[4];
    if (sb.version5 ? version != 3 : (version != 1 && version != 2)) {
        throw ToolError("XFS inode version does not match the filesystem version");
    }
    Inode inode;
    inode.number = number;
    inode.mode = core::loadBe16(b + 2);
    inode.format = b[5];
    inode.size = core::loadBe64(b + 56);
    inode.flags = core::loadBe16(b + 90);
    bool bigTime = false;
    if (version == 3) {
        if (!xfsCrcOk(b, raw.size(), kInodeCrcOffset)) throw ToolError("XFS inode checksum mismatch");
        // The inode records its own number, so a valid inode found at the wrong place is rejected
        // even though its checksum matches.
        if (core::loadBe64(b + 152) != number || !std::equal(sb.uuid.begin(), sb.uuid.end(), b + 160)) {
            throw ToolError("XFS inode number or UUID does not match its location");
        }
        bigTime = (b[127] & kFlag2BigTime) != 0;
        const bool counters64 = (b[127] & kFlag2ExtentCounters64) != 0;
        if ((bigTime && !sb.bigTime) || (counters64 && !sb.extentCounters64)) {
            throw ToolError("XFS inode uses a feature the superblock does not enable");
        }
        inode.extentCount = counters64 ? core::loadBe64(b + 24) : core::loadBe32(b + 76);
    } else {
        inode.extentCount = core::loadBe32(b + 76);
    }
    inode.literalOffset = version == 3 ? kVersion3Literal : kVersion2Literal;
    // The offset is stored in units of 8 bytes, and 0 means there is no attribute fork. A 512-byte
    // version 3 inode with 0 here has a data fork of 512 - 176 = 336 bytes.
    const std::uint64_t attributeFork = std::uint64_t{b[82]} * 8;
    if (attributeFork > raw.size() - inode.literalOffset)
        throw ToolError("XFS attribute fork offset exceeds the inode");
    inode.dataForkSize = attributeFork != 0 ? attributeFork : raw.size() - inode.literalOffset;
    if (bigTime) {
        // The value is unsigned nanoseconds counted from 2147483648 seconds before the Unix epoch,
        // so 2147483648 * 1000000000 decodes to 0.
        inode.modified = static_cast<std::int64_t>(core::loadBe64(b + 40) / 1000000000u) - kBigTimeEpochOffset;
    } else {
        // The cast to a signed type keeps times before 1970: 0xFFFFFFFF becomes -1.
        inode.modified = static_cast<std::int32_t>(core::loadBe32(b + 40));
    }
    const std::uint32_t links = version == 1 ? core::loadBe16(b + 6) : core::loadBe32(b + 16);
    inode.directory = (inode.mode >> 12) == kTypeDirectory;
    inode.reason = inodeReason(inode, links);
    const std::uint16_t type = inode.mode >> 12;
    inode.dataless = inode.mode != 0 && links != 0 && type != kTypeDirectory && type != kTypeRegular;
    inode.raw = std::move(raw);
    return inode;
}

}  // namespace ovl::fs::xfs
