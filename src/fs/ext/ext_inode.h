// One ext inode as the reader keeps it: the checked on-disk bytes, the fields every caller needs
// and why the entry cannot be extracted, if it cannot.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "fs/ext/ext_superblock.h"

namespace ovl::fs::ext {

inline constexpr std::uint32_t kInodeFlagIndex = 0x1000;
inline constexpr std::uint32_t kInodeFlagExtents = 0x80000;
inline constexpr std::size_t kInodeBlockMapOffset = 40;
inline constexpr std::size_t kInodeBlockMapBytes = 60;

struct Inode {
    std::uint32_t number = 0;
    std::uint32_t flags = 0;
    std::uint32_t checksumSeed = 0;  // the per-inode CRC-32C seed of its extent and directory blocks
    std::uint64_t size = 0;
    std::int64_t modified = 0;  // Unix seconds
    bool directory = false;
    bool dataless = false;          // a symbolic link or special file
    std::vector<std::uint8_t> raw;  // the whole on-disk inode
    std::string unsupportedReason;
};

// Checks inode `number`'s on-disk bytes (superblock.inodeSize of them) and decodes them. Throws
// "invalid ext extra inode size", "ext inode checksum mismatch" or "ext file exceeds logical block
// limit".
Inode parseExtInode(std::span<const std::uint8_t> bytes, std::uint32_t number, const ExtSuperblock& superblock);

}  // namespace ovl::fs::ext
