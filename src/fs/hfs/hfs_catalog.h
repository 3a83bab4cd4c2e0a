// The records of the extents-overflow and catalog B-trees, and the folder hierarchy built from
// the parent id in each catalog record's key (thread records are skipped).
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "fs/hfs/hfs_fork.h"

namespace ovl::fs::hfs {

inline constexpr std::size_t kMaxCatalogEntries = 100000;
inline constexpr std::size_t kMaxHierarchyDepth = 64;
inline constexpr std::uint32_t kRootFolderId = 2;

struct HfsEntry {
    std::uint32_t parentId = 0;
    std::string name;
    // Why the entry's data is not mapped (links, special and compressed files, damaged forks).
    std::string unsupportedReason;
    bool folder = false;
    bool dataless = false;  // a symbolic link or special file (a hard link has data elsewhere)
    Fork dataFork;
    Fork resourceFork;
    std::uint32_t modified = 0;  // seconds since 1904-01-01, as stored
};

using HfsCatalog = std::map<std::uint32_t, HfsEntry>;
using HfsChildren = std::map<std::uint32_t, std::vector<std::uint32_t>>;

// The entry name of a catalog name: HFS+ names (UTF-16BE, kept in the decomposed form they are
// stored in) become UTF-8, plain HFS names stay bytes (no code page is assumed); bytes that cannot
// stand in an extracted file name are written as %XX. Throws "truncated HFS Unicode name",
// "invalid HFS Unicode name" or "unrepresentable HFS name".
std::string safeHfsName(std::span<const std::uint8_t> name, bool isPlus);

// Adds the record's extents to `overflow`.
void parseOverflowRecord(std::span<const std::uint8_t> record, const HfsGeometry& geometry, HfsOverflowMap& overflow);
// Adds a folder or file record to `catalog`; thread records are skipped.
void parseCatalogRecord(std::span<const std::uint8_t> record, const HfsGeometry& geometry, HfsCatalog& catalog);
// Every folder's children, sorted by name, after checking that each entry hangs below the root.
HfsChildren buildHfsChildren(const HfsCatalog& catalog);

}  // namespace ovl::fs::hfs
