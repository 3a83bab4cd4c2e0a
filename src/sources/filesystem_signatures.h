// The filesystem and volume signatures found at their standard offsets in the first 128 KiB of
// a drive: what a drive holds, from raw bytes alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ovl::sources {

struct SignatureFinding {
    std::string name;
    std::string detail;
};

// Every check runs, in a fixed order (NTFS, exFAT, FAT32, FAT16, LUKS, ext2/3/4, XFS, btrfs, UDF,
// HFS+/HFSX, APFS, ISO 9660, LVM2 PV, Linux swap); a short buffer yields fewer findings.
std::vector<SignatureFinding> scanFilesystemSignatures(const std::uint8_t* head, std::size_t length);

}  // namespace ovl::sources
