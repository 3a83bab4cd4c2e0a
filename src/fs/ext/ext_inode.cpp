/*
 * Decodes one on-disk inode into the fields the reader uses, after verifying its checksum. Damage
 * throws, but an inode that is merely unsupported is returned with a reason, so it can still be
 * listed.
 */
#include "fs/ext/ext_inode.h"

#include "base/tool_error.h"
#include "core/byte_order.h"
#include "core/crc32c.h"

namespace ovl::fs::ext {
namespace {

constexpr std::uint32_t kUnsupportedFlags = 0x1D300B04;  // compression, encryption, verity, EA inode, snapshot, inline
constexpr std::uint16_t kTypeMask = 0xF000;
constexpr std::uint16_t kTypeDirectory = 0x4000;
constexpr std::uint16_t kTypeRegular = 0x8000;
constexpr std::uint64_t kMaxLogicalBlocks = std::uint64_t{1} << 32;

}  // namespace

Inode parseExtInode(std::span<const std::uint8_t> bytes, std::uint32_t number, const ExtSuperblock& superblock) {
    Inode inode;
    inode.number = number;
    inode.raw.assign(bytes.begin(), bytes.end());
    std::uint8_t* r = inode.raw.data();
    const std::uint32_t extra = superblock.inodeSize > 128 ? core::loadLe16(r + 128) : 0;
    // Bounding the extra size keeps the optional fields read below inside the inode.
    if (extra > superblock.inodeSize - 128 || extra % 4 != 0) throw ToolError("invalid ext extra inode size");

    std::uint8_t le[4];
    core::storeLe32(le, number);
    // The seed chains the filesystem seed, the inode number and the generation at offset 100;
    // directory blocks are later checked with it too.
    inode.checksumSeed = core::crc32c(core::crc32c(superblock.checksumSeed, le, 4), r + 100, 4);
    if (superblock.metadataChecksums) {
        // The low checksum half is at 124 and the high half at 130, which exists only if the extra
        // area has at least 4 bytes. Otherwise just 16 bits are compared.
        std::uint32_t stored = core::loadLe16(r + 124);
        core::storeLe16(r + 124, 0);
        if (extra >= 4) {
            stored |= std::uint32_t{core::loadLe16(r + 130)} << 16;
            core::storeLe16(r + 130, 0);
        }
        std::uint32_t computed = core::crc32c(inode.checksumSeed, r, inode.raw.size());
        if (extra < 4) computed &= 0xFFFF;
        // The raw copy keeps its checksum: only the computation sees the zeros.
        inode.raw.assign(bytes.begin(), bytes.end());
        if (computed != stored) throw ToolError("ext inode checksum mismatch");
    }
    r = inode.raw.data();
    const std::uint16_t type = core::loadLe16(r) & kTypeMask;
    inode.directory = type == kTypeDirectory;
    inode.dataless = type != kTypeDirectory && type != kTypeRegular;
    inode.size = core::loadLe32(r + 4);
    // Offset 108 holds the upper size half only for these types; elsewhere it is ignored.
    if (type == kTypeRegular || (inode.directory && superblock.variantName == "ext4")) {
        inode.size |= std::uint64_t{core::loadLe32(r + 108)} << 32;
    }
    // The first test also keeps the rounding addition from wrapping.
    if (inode.size > 0x7FFFFFFFFFFFFFFFull ||
        (inode.size + superblock.blockSize - 1) / superblock.blockSize > kMaxLogicalBlocks) {
        throw ToolError("ext file exceeds logical block limit");
    }
    inode.modified = static_cast<std::int32_t>(core::loadLe32(r + 16));
    // Two extra bits extend the signed 32-bit seconds: a stored 0x80000000 is -2147483648, and
    // with extra bits of 1 it becomes 2147483648. They need 12 extra bytes, as the field ends at
    // 140.
    if (extra >= 12) inode.modified += static_cast<std::int64_t>(core::loadLe32(r + 136) & 3) << 32;
    inode.flags = core::loadLe32(r + 32);
    if ((inode.flags & kUnsupportedFlags) != 0) {
        inode.unsupportedReason = "ext compressed, encrypted, inline, verity or snapshot inode is not supported";
    } else if (type != kTypeDirectory && type != kTypeRegular) {
        // The first matching reason wins, so an encrypted symbolic link reports its flags.
        inode.unsupportedReason = "ext symbolic links and special files are not extracted";
    } else if (core::loadLe16(r + 26) == 0 || core::loadLe32(r + 20) != 0) {
        inode.unsupportedReason = "ext inode is deleted or has no links";
    }
    return inode;
}

}  // namespace ovl::fs::ext
