// The 16-byte tag that starts every UDF descriptor: its identifiers and the checks each
// descriptor passes before any of its fields is trusted.
#pragma once

#include <cstdint>
#include <span>

namespace ovl::fs::udf {

inline constexpr std::size_t kTagBytes = 16;

inline constexpr std::uint16_t kTagSparingTable = 0;
inline constexpr std::uint16_t kTagAnchor = 2;
inline constexpr std::uint16_t kTagVolumePointer = 3;
inline constexpr std::uint16_t kTagPartition = 5;
inline constexpr std::uint16_t kTagLogicalVolume = 6;
inline constexpr std::uint16_t kTagTerminating = 8;
inline constexpr std::uint16_t kTagIntegrity = 9;
inline constexpr std::uint16_t kTagFileSet = 256;
inline constexpr std::uint16_t kTagFileIdentifier = 257;
inline constexpr std::uint16_t kTagAllocationExtent = 258;
inline constexpr std::uint16_t kTagFileEntry = 261;
inline constexpr std::uint16_t kTagUnallocatedSpace = 263;
inline constexpr std::uint16_t kTagSpaceBitmap = 264;
inline constexpr std::uint16_t kTagExtendedFileEntry = 266;

// Whether the tag's checksum byte matches the sum of its other 15 bytes (needs 16 bytes).
bool udfTagChecksumHolds(const std::uint8_t* tag);

// Checks size, checksum, version (2 or 3), CRC length and CRC, and the recorded location, in
// that order, naming the descriptor in the failure ("UDF " + name + " CRC mismatch", ...).
// Returns the tag identifier; the caller compares it with the one it needs.
std::uint16_t checkUdfTag(std::span<const std::uint8_t> descriptor, std::uint32_t expectedLocation, const char* name);

}  // namespace ovl::fs::udf
