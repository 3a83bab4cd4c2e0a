// The Btrfs tree items the reader decodes: inode items, directory-index items, packed root
// directory items, root references and file extent items, each checked against its item size.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "fs/btrfs/btrfs_key.h"

namespace ovl::fs::btrfs {

inline constexpr std::size_t kInodeItemBytes = 160;
inline constexpr std::size_t kDirEntryHeaderBytes = 30;
inline constexpr std::size_t kRootItemBytes = 239;
inline constexpr std::size_t kRootRefHeaderBytes = 18;
inline constexpr std::size_t kMaxNameBytes = 255;
inline constexpr std::uint64_t kMaxFileSize = std::uint64_t{1} << 63;

struct InodeItem {
    std::uint64_t size = 0;
    std::uint32_t mode = 0;
    std::int64_t modified = 0;
    bool directory = false;
    bool dataless = false;  // a symbolic link or special file
    std::string unsupportedReason;
};

InodeItem parseInodeItem(const std::uint8_t* item, std::uint32_t size);

struct DirIndexEntry {
    Key location;
    std::uint8_t type = 0;
    std::span<const std::uint8_t> name;
};

inline constexpr std::uint8_t kDirTypeDirectory = 2;

// One directory-index item: exactly one entry with a name and no data.
DirIndexEntry parseDirIndex(const std::uint8_t* item, std::uint32_t size);

// Calls `each` for every entry packed in a directory item until it returns false; throws
// "invalid Btrfs root directory item" for an empty name or an entry running past the item.
void forEachPackedDirEntry(const std::uint8_t* item, std::uint32_t size,
                           const std::function<bool(const DirIndexEntry&)>& each);

struct RootRef {
    std::uint64_t directory = 0;
    std::span<const std::uint8_t> name;
};

RootRef parseRootRef(const std::uint8_t* item, std::uint32_t size);

// The block address, root directory and level of a root item.
TreeRoot parseRootItem(const std::uint8_t* item, std::uint32_t size);

}  // namespace ovl::fs::btrfs
