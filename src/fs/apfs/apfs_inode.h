// APFS inode records of a volume's file-system tree, as the reader uses them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ovl::fs::apfs {

inline constexpr std::uint64_t kRootInode = 2;
inline constexpr std::size_t kInodeRecordMinimum = 92;

struct Inode {
    std::uint64_t id = 0;
    std::uint64_t streamId = 0;
    std::uint64_t size = 0;  // of the data stream; 0 for a compressed file
    std::uint64_t uncompressedSize = 0;
    std::int64_t modifiedSeconds = 0;
    bool directory = false;
    bool regular = false;
    bool compressed = false;
    bool sparse = false;
    bool hasUncompressedSize = false;
    bool hasResourceFork = false;
    std::string unsupportedReason;
};

// The inode of record value `value` for inode number `id`; a file size above `containerBytes`
// is refused.
Inode parseApfsInode(const std::uint8_t* value, std::size_t length, std::uint64_t id, std::uint64_t containerBytes);

}  // namespace ovl::fs::apfs
