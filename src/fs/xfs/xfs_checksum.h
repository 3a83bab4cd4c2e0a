// The CRC-32C that guards every version-5 XFS metadata block.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ovl::fs::xfs {

// Where each structure keeps its checksum.
inline constexpr std::size_t kSuperblockCrcOffset = 224;
inline constexpr std::size_t kAgfCrcOffset = 216;
inline constexpr std::size_t kAgiCrcOffset = 312;
inline constexpr std::size_t kInodeCrcOffset = 100;
inline constexpr std::size_t kDirectoryBlockCrcOffset = 4;
inline constexpr std::size_t kShortBtreeCrcOffset = 52;
inline constexpr std::size_t kExtentTreeCrcOffset = 64;

// True when the CRC-32C of the `length` bytes, with the four checksum bytes at `fieldOffset`
// taken as zero, equals the value stored there (little-endian). False when the field does not fit.
bool xfsCrcOk(const std::uint8_t* bytes, std::size_t length, std::size_t fieldOffset);

}  // namespace ovl::fs::xfs
