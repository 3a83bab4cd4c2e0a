/*
 * Decodes the raw bytes of Btrfs tree items into plain structs. Each parser checks the item size
 * before it reads at fixed offsets and throws ToolError on malformed input. Names are returned as
 * pointer and length into the item, so the caller must keep those bytes alive while using them.
 */
#include "fs/btrfs/btrfs_records.h"

#include "base/tool_error.h"
#include "core/byte_order.h"
#include "fs/btrfs/btrfs_superblock.h"

namespace ovl::fs::btrfs {
namespace {

constexpr std::uint32_t kFileTypeMask = 0xF000;
constexpr std::uint32_t kTypeDirectory = 0x4000;
constexpr std::uint32_t kTypeRegular = 0x8000;
constexpr std::uint32_t kTypeSymlink = 0xA000;
constexpr std::uint8_t kMaxDirType = 7;

}  // namespace

InodeItem parseInodeItem(const std::uint8_t* item, std::uint32_t size) {
    if (size < kInodeItemBytes) throw ToolError("short Btrfs inode item");
    InodeItem inode;
    inode.size = core::loadLe64(item + 16);
    inode.mode = core::loadLe32(item + 52);
    inode.modified = static_cast<std::int64_t>(core::loadLe64(item + 136));
    // The top four mode bits hold the file type: 0x81A4 gives 0x8000, a regular file, and 0xA1FF
    // gives 0xA000, a symbolic link. Links and special files do not throw but carry a reason, so
    // they can still be described.
    const std::uint32_t type = inode.mode & kFileTypeMask;
    inode.directory = type == kTypeDirectory;
    inode.dataless = type != kTypeDirectory && type != kTypeRegular;
    if (type == kTypeSymlink) {
        inode.unsupportedReason = "Btrfs symbolic links are not extracted";
    } else if (type != kTypeDirectory && type != kTypeRegular) {
        inode.unsupportedReason = "Btrfs special files (devices, pipes, sockets) are not extracted";
    }
    if (inode.size >= kMaxFileSize) throw ToolError("Btrfs file size exceeds the reader limit");
    return inode;
}

DirIndexEntry parseDirIndex(const std::uint8_t* item, std::uint32_t size) {
    if (size < kDirEntryHeaderBytes) throw ToolError("short Btrfs directory entry");
    const std::uint16_t dataLength = core::loadLe16(item + 25);
    const std::uint16_t nameLength = core::loadLe16(item + 27);
    // The item must hold exactly one entry without data, so even one trailing byte is refused.
    if (nameLength == 0 || nameLength > kMaxNameBytes || dataLength != 0 || size != kDirEntryHeaderBytes + nameLength) {
        throw ToolError("invalid Btrfs directory entry");
    }
    DirIndexEntry entry{readBtrfsKey(item), item[29], {item + kDirEntryHeaderBytes, nameLength}};
    if (entry.type == 0 || entry.type > kMaxDirType) throw ToolError("invalid Btrfs directory entry type");
    return entry;
}

void forEachPackedDirEntry(const std::uint8_t* item, std::uint32_t size,
                           const std::function<bool(const DirIndexEntry&)>& each) {
    // Names whose hashes collide share one item, so entries are walked back to back. The total
    // check keeps at within size, so size - at cannot wrap, and a total is never zero, so the loop
    // advances. When each returns false, the entries after it are not checked.
    for (std::uint64_t at = 0; at < size;) {
        if (size - at < kDirEntryHeaderBytes) throw ToolError("invalid Btrfs root directory item");
        const std::uint8_t* p = item + at;
        const std::uint64_t nameLength = core::loadLe16(p + 27);
        const std::uint64_t total = kDirEntryHeaderBytes + nameLength + core::loadLe16(p + 25);
        if (nameLength == 0 || total > size - at) throw ToolError("invalid Btrfs root directory item");
        if (!each({readBtrfsKey(p), p[29], {p + kDirEntryHeaderBytes, nameLength}})) return;
        at += total;
    }
}

RootRef parseRootRef(const std::uint8_t* item, std::uint32_t size) {
    if (size < kRootRefHeaderBytes) throw ToolError("short Btrfs root reference");
    const std::uint16_t nameLength = core::loadLe16(item + 16);
    // The size check above keeps this subtraction from wrapping. Bytes after the name are
    // tolerated here, unlike in parseDirIndex.
    if (nameLength == 0 || nameLength > kMaxNameBytes || nameLength > size - kRootRefHeaderBytes) {
        throw ToolError("invalid Btrfs root reference");
    }
    return {core::loadLe64(item), {item + kRootRefHeaderBytes, nameLength}};
}

TreeRoot parseRootItem(const std::uint8_t* item, std::uint32_t size) {
    if (size < kRootItemBytes) throw ToolError("short Btrfs root item");
    const TreeRoot root{core::loadLe64(item + 176), core::loadLe64(item + 168), item[238]};
    // walkTree() descends one level per call, so this cap also limits its recursion depth.
    if (root.level > kMaxTreeLevel) throw ToolError("Btrfs root item level exceeds 7");
    return root;
}

}  // namespace ovl::fs::btrfs
