// The entries of XFS directories: short-form directories held in the inode, and the data
// blocks of block, leaf, node and btree directories (their leaf, node and free-index blocks
// are never needed to list names).
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "fs/xfs/xfs_inode.h"
#include "fs/xfs/xfs_superblock.h"

namespace ovl::fs::xfs {

inline constexpr std::uint64_t kMaxDirectoryBytes = std::uint64_t{64} << 20;
inline constexpr std::size_t kMaxDirectoryEntries = 100000;

// Receives each entry in on-disk order: inode number, name bytes, file type (0 when none).
using DirectoryEntryVisitor =
    std::function<void(std::uint64_t number, std::span<const std::uint8_t> name, std::uint8_t type)>;

// The entries of a format-1 directory's data fork.
void parseShortFormDirectory(const Inode& directory, const XfsSuperblock& sb, const DirectoryEntryVisitor& visit);

// The entries of one directory block read at `address` (512-byte units); `severalBlocks` when
// the directory's data is more than one directory block.
void parseDirectoryBlock(const std::vector<std::uint8_t>& block, std::uint64_t address, const Inode& directory,
                         bool severalBlocks, const XfsSuperblock& sb, const DirectoryEntryVisitor& visit);

}  // namespace ovl::fs::xfs
