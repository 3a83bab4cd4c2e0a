/*
 * Decodes XFS directory entries in two layouts, the short form kept inside the inode and the
 * directory block, and hands each entry to the visitor as inode number, name and file type.
 * Lengths are checked before the bytes they cover are used. Entries are visited as they are
 * decoded, so a visitor may already have received some when a later fault throws.
 */
#include "fs/xfs/xfs_directory.h"

#include <algorithm>

#include "base/tool_error.h"
#include "core/byte_order.h"
#include "fs/xfs/xfs_checksum.h"

namespace ovl::fs::xfs {
namespace {

constexpr std::uint32_t kBlockMagic5 = 0x58444233;  // "XDB3"
constexpr std::uint32_t kBlockMagic4 = 0x58443242;  // "XD2B"
constexpr std::uint32_t kDataMagic5 = 0x58444433;   // "XDD3"
constexpr std::uint32_t kDataMagic4 = 0x58443244;   // "XD2D"
constexpr std::size_t kHeader5 = 64;
constexpr std::size_t kHeader4 = 16;
constexpr std::uint16_t kUnusedTag = 0xFFFF;
constexpr std::size_t kTailBytes = 8;
constexpr std::size_t kLeafEntryBytes = 8;
constexpr std::size_t kMinUsedEntry = 16;

}  // namespace

void parseShortFormDirectory(const Inode& directory, const XfsSuperblock& sb, const DirectoryEntryVisitor& visit) {
    // Bounds the size by the fork, since every later check in this function measures against the
    // size alone.
    if (directory.size < 2 || directory.size > directory.dataForkSize) {
        throw ToolError("XFS short-form directory does not fit its inode fork");
    }
    const std::uint8_t* fork = directory.raw.data() + directory.literalOffset;
    const std::size_t size = static_cast<std::size_t>(directory.size);
    const std::size_t count = fork[0];
    const std::size_t wide = fork[1];
    // A single entry that needs a wide inode number makes all numbers in the directory 8 bytes,
    // the parent's in the header included.
    const std::size_t numberBytes = wide != 0 ? 8 : 4;
    const std::size_t header = 2 + numberBytes;
    if (count < wide || size < header) throw ToolError("XFS short-form directory header is malformed");
    std::size_t at = header;
    for (std::size_t i = 0; i < count; ++i) {
        if (size - at < 3 || fork[at] == 0) throw ToolError("XFS short-form directory entry is truncated");
        const std::size_t nameLength = fork[at];
        // Two bytes between the length and the name are skipped. With a file type and 4-byte
        // numbers, a 5-byte name takes 3 + 5 + 1 + 4 = 13 bytes.
        const std::size_t entry = 3 + nameLength + (sb.hasFileType ? 1 : 0) + numberBytes;
        if (entry > size - at) throw ToolError("XFS short-form directory entry is truncated");
        const std::uint8_t* name = fork + at + 3;
        const std::uint8_t type = sb.hasFileType ? name[nameLength] : 0;
        const std::uint8_t* number = name + nameLength + (sb.hasFileType ? 1 : 0);
        visit(wide != 0 ? core::loadBe64(number) : core::loadBe32(number), {name, nameLength}, type);
        at += entry;
    }
    // The entries must fill the size exactly; leftover bytes mean the count or the size is wrong.
    if (at != size) throw ToolError("XFS short-form directory size disagrees with its entries");
}

void parseDirectoryBlock(const std::vector<std::uint8_t>& block, std::uint64_t address, const Inode& directory,
                         bool severalBlocks, const XfsSuperblock& sb, const DirectoryEntryVisitor& visit) {
    const std::uint8_t* b = block.data();
    const std::uint32_t magic = core::loadBe32(b);
    // The single-block format also carries leaf entries and a tail at its end, so it is valid only
    // when the directory has one block.
    const bool single = magic == (sb.version5 ? kBlockMagic5 : kBlockMagic4);
    if (single && severalBlocks) throw ToolError("XFS single-block directory spans several blocks");
    if (!single && magic != (sb.version5 ? kDataMagic5 : kDataMagic4)) {
        throw ToolError("XFS directory block magic mismatch");
    }
    // The address and owner catch an intact block that belongs elsewhere, which the checksum alone
    // would accept.
    if (sb.version5 &&
        (!xfsCrcOk(b, block.size(), kDirectoryBlockCrcOffset) || core::loadBe64(b + 8) != address ||
         !std::equal(sb.uuid.begin(), sb.uuid.end(), b + 24) || core::loadBe64(b + 40) != directory.number)) {
        throw ToolError("XFS directory block checksum, UUID, address or owner mismatch");
    }
    const std::size_t header = sb.version5 ? kHeader5 : kHeader4;
    std::size_t end = block.size();
    if (single) {
        const std::uint64_t leaves = core::loadBe32(b + end - kTailBytes);
        // Worked out in 64 bits so that a huge leaf count cannot wrap. Ten leaves take 8 + 10 * 8
        // = 88 bytes, so entries in a 4096-byte block end at 4008.
        const std::uint64_t taken = kTailBytes + leaves * kLeafEntryBytes;
        if (taken > end - header) throw ToolError("XFS directory block leaf count is out of range");
        end -= static_cast<std::size_t>(taken);
    }
    std::size_t at = header;
    while (at < end) {
        const std::size_t left = end - at;
        if (left < 8) throw ToolError("XFS directory entry is truncated");
        if (core::loadBe16(b + at) == kUnusedTag) {
            const std::size_t length = core::loadBe16(b + at + 2);
            // The minimum of 8 also keeps the loop moving, as a zero length would never advance.
            // The last two bytes must repeat the entry's own offset in the block.
            if (length < 8 || length % 8 != 0 || length > left || core::loadBe16(b + at + length - 2) != at) {
                throw ToolError("XFS unused directory entry is malformed");
            }
            at += length;
            continue;
        }
        if (left < kMinUsedEntry) throw ToolError("XFS directory entry is truncated");
        const std::size_t nameLength = b[at + 8];
        if (nameLength == 0) throw ToolError("XFS directory entry has an empty name");
        // Adds the 8-byte number, the name length byte, the optional type and the 2-byte tag, then
        // rounds up to 8: a 5-byte name with a type needs 17 bytes and takes 24, without one 16.
        const std::size_t length = (nameLength + (sb.hasFileType ? 19 : 18)) & ~std::size_t{7};
        // The closing tag must give the entry's own offset, which exposes a wrong length before
        // the entry is visited.
        if (length > left || core::loadBe16(b + at + length - 2) != at) {
            throw ToolError("XFS directory entry size or tag is malformed");
        }
        // Volumes without file types report 0, so the visitor cannot rely on the type there.
        const std::uint8_t type = sb.hasFileType ? b[at + 9 + nameLength] : 0;
        visit(core::loadBe64(b + at), {b + at + 9, nameLength}, type);
        at += length;
    }
}

}  // namespace ovl::fs::xfs
