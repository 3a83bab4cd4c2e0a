/*
 * Decodes one inode record from raw bytes into an Inode. The fixed part gives the time, flags and
 * file type; a list of extended fields then supplies the data stream size and can mark the file
 * sparse. Malformed records throw ToolError, while symbolic links and special files parse normally
 * and carry a reason for not being extracted.
 */
#include "fs/apfs/apfs_inode.h"

#include <set>

#include "base/tool_error.h"
#include "core/byte_order.h"

namespace ovl::fs::apfs {
namespace {

constexpr std::uint64_t kFlagSparse = 0x200;
constexpr std::uint64_t kFlagResourceFork = 0x4000;
constexpr std::uint64_t kFlagUncompressedSize = 0x40000;
constexpr std::uint32_t kBsdCompressed = 0x20;
constexpr std::uint16_t kTypeMask = 0xF000;
constexpr std::uint16_t kTypeDirectory = 0x4000;
constexpr std::uint16_t kTypeRegular = 0x8000;
constexpr std::uint16_t kTypeSymlink = 0xA000;
constexpr std::size_t kFieldsStart = 96;
constexpr std::uint8_t kFieldDataStream = 8;
constexpr std::uint8_t kFieldSparseBytes = 13;
constexpr std::size_t kDataStreamMinimum = 40;
constexpr std::size_t kSparseBytesMinimum = 8;
constexpr std::int64_t kNanosecondsPerSecond = 1000000000;

}  // namespace

Inode parseApfsInode(const std::uint8_t* value, std::size_t length, std::uint64_t id, std::uint64_t containerBytes) {
    if (length < kInodeRecordMinimum) throw ToolError("short APFS inode record");
    Inode inode;
    inode.id = id;
    inode.streamId = core::loadLe64(value + 8);
    // The stored value is signed nanoseconds and the division rounds toward zero, so -1500000000
    // becomes -1.
    inode.modifiedSeconds = static_cast<std::int64_t>(core::loadLe64(value + 24)) / kNanosecondsPerSecond;
    const std::uint64_t flags = core::loadLe64(value + 48);
    const std::uint32_t bsdFlags = core::loadLe32(value + 68);
    const std::uint16_t type = core::loadLe16(value + 80) & kTypeMask;
    inode.uncompressedSize = core::loadLe64(value + 84);
    inode.directory = type == kTypeDirectory;
    inode.regular = type == kTypeRegular;
    inode.compressed = inode.regular && (bsdFlags & kBsdCompressed) != 0;
    inode.sparse = (flags & kFlagSparse) != 0;
    inode.hasUncompressedSize = (flags & kFlagUncompressedSize) != 0;
    inode.hasResourceFork = (flags & kFlagResourceFork) != 0;
    if (type == kTypeSymlink) {
        inode.unsupportedReason = "APFS symbolic links are not extracted";
    } else if (!inode.directory && !inode.regular) {
        inode.unsupportedReason = "APFS special files (devices, sockets, FIFOs) are not extracted";
    }
    std::uint64_t streamSize = 0;
    // A record of exactly 92 bytes has no extended fields and its stream size stays 0. A longer
    // one must hold the whole 4-byte list header at byte 92.
    if (length > kInodeRecordMinimum) {
        if (length < kFieldsStart) throw ToolError("short APFS inode extended fields");
        const std::size_t count = core::loadLe16(value + 92);
        // The 4-byte field headers start at byte 96 and the data follows the last of them, so with
        // 2 fields the data begins at 104.
        std::size_t at = kFieldsStart + 4 * count;
        if (at > length) throw ToolError("APFS inode extended fields exceed the record");
        std::set<std::uint8_t> seen;
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint8_t* header = value + kFieldsStart + 4 * i;
            const std::uint8_t fieldType = header[0];
            const std::size_t size = core::loadLe16(header + 2);
            // Field data is padded to 8 bytes: a size of 13 takes 16. The offset never passes the
            // record's length, so the subtraction below cannot wrap.
            const std::size_t padded = (size + 7) / 8 * 8;
            if (padded > length - at || !seen.insert(fieldType).second) {
                throw ToolError("invalid APFS inode extended field");
            }
            if (fieldType == kFieldDataStream) {
                if (size < kDataStreamMinimum) throw ToolError("short APFS data stream field");
                streamSize = core::loadLe64(value + at);
                if (streamSize > containerBytes) throw ToolError("APFS file size exceeds the container");
            } else if (fieldType == kFieldSparseBytes) {
                if (size < kSparseBytesMinimum) throw ToolError("short APFS sparse byte field");
                // The field's presence is enough, even when the sparse flag in the fixed part is
                // clear.
                inode.sparse = true;
            }
            at += padded;
        }
    }
    inode.size = inode.compressed ? 0 : streamSize;
    return inode;
}

}  // namespace ovl::fs::apfs
