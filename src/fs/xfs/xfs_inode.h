// One XFS inode as the reader uses it: the core fields, its data fork's place, and the reason
// its data cannot be extracted (empty when it can).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fs/xfs/xfs_superblock.h"

namespace ovl::fs::xfs {

inline constexpr std::uint8_t kFormatLocal = 1;
inline constexpr std::uint8_t kFormatExtents = 2;
inline constexpr std::uint8_t kFormatBtree = 3;
inline constexpr std::uint16_t kTypeDirectory = 0x4;
inline constexpr std::uint16_t kTypeRegular = 0x8;

struct Inode {
    std::uint64_t number = 0;
    std::uint64_t size = 0;
    std::uint64_t extentCount = 0;
    std::int64_t modified = 0;  // Unix seconds
    std::uint16_t mode = 0;
    std::uint16_t flags = 0;
    std::uint8_t format = 0;
    bool directory = false;
    bool dataless = false;            // a symbolic link or special file in use
    std::uint64_t literalOffset = 0;  // where the data fork starts in `raw`
    std::uint64_t dataForkSize = 0;
    std::vector<std::uint8_t> raw;
    std::string reason;
};

// Checks the inode's bytes (magic, version, checksum, location, features) and decodes them;
// throws on structural damage. Conditions that only make the file unusable go to `reason`.
Inode parseXfsInode(std::vector<std::uint8_t> raw, std::uint64_t number, const XfsSuperblock& sb);

}  // namespace ovl::fs::xfs
