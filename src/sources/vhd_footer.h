// The 512-byte footer of the VHD format: its checksum, the disk geometry it records, and the
// footer of a fixed disk, which is the raw disk followed by this footer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace ovl::sources {

inline constexpr std::size_t kVhdFooterSize = 512;

// One's complement of the byte sum of `length` bytes, the four checksum bytes at `checksumAt`
// left out (footer and dynamic header use the same rule).
std::uint32_t vhdChecksum(const std::uint8_t* bytes, std::size_t length, std::size_t checksumAt);

struct VhdGeometry {
    std::uint16_t cylinders = 0;
    std::uint8_t heads = 0;
    std::uint8_t sectorsPerTrack = 0;

    friend bool operator==(const VhdGeometry&, const VhdGeometry&) = default;
};

// The format's CHS rule for a disk of `diskBytes` (capped at 65535 x 16 x 255 sectors).
VhdGeometry vhdGeometry(std::uint64_t diskBytes);

// The footer of a fixed disk of `diskBytes`: `timestamp` counts seconds since 2000-01-01 UTC,
// `uniqueId` is stored as given.
std::array<std::uint8_t, kVhdFooterSize> fixedVhdFooter(std::uint64_t diskBytes, std::uint32_t timestamp,
                                                        const std::array<std::uint8_t, 16>& uniqueId);

// Seconds since 2000-01-01 00:00:00 UTC for a Unix time, low 32 bits; 0 before 2000.
std::uint32_t vhdTimestamp(std::int64_t unixSeconds);

}  // namespace ovl::sources
