// Entries of the file allocation table: where cluster n's entry lies, its value, and what the
// value means for a chain.
#pragma once

#include <cstdint>

#include "fs/fat/fat_geometry.h"

namespace ovl::fs::fat {

// Byte position of cluster n's entry inside the FAT.
std::uint64_t fatEntryPosition(std::uint32_t fatWidth, std::uint64_t n);
// Bytes read for one entry: 2 (FAT12 and FAT16; a FAT12 entry spans two bytes) or 4.
std::uint32_t fatEntryBytes(std::uint32_t fatWidth);
// The entry of cluster n from the fatEntryBytes bytes at its position.
std::uint32_t fatEntryValue(std::uint32_t fatWidth, std::uint64_t n, const std::uint8_t* bytes);
// The next cluster of a chain from an entry's value, or 0 at the end of the chain. Throws "free,
// reserved or bad cluster in FAT chain" or "invalid FAT cluster number".
std::uint32_t nextClusterFromEntry(const FatGeometry& geometry, std::uint32_t value);
// Whether an entry's value links to a next cluster (what nextClusterFromEntry returns without
// throwing, the end of a chain aside).
bool isFatLink(const FatGeometry& geometry, std::uint32_t value);

}  // namespace ovl::fs::fat
