// One file-table record: its update sequence (the sector tails that prove it was written
// whole) and its walk into attributes, each checked against the record's bounds.
#pragma once

#include <cstdint>
#include <vector>

#include "fs/ntfs/ntfs_budgets.h"

namespace ovl::fs::ntfs {

inline constexpr std::uint32_t kAttributeStandardInformation = 16;
inline constexpr std::uint32_t kAttributeList = 32;
inline constexpr std::uint32_t kAttributeFileName = 48;
inline constexpr std::uint32_t kAttributeVolumeInformation = 112;
inline constexpr std::uint32_t kAttributeData = 128;
inline constexpr std::uint32_t kAttributeBitmap = 176;
inline constexpr std::uint32_t kAttributeReparsePoint = 192;

inline constexpr std::uint16_t kRecordInUse = 0x0001;
inline constexpr std::uint16_t kRecordDirectory = 0x0002;
// The update sequence protects the last two bytes of every 512-byte stride, whatever the
// volume's sector size.
inline constexpr std::uint32_t kUpdateSequenceStride = 512;

struct NtfsAttribute {
    std::uint32_t type = 0;
    bool named = false;
    std::vector<std::uint8_t> bytes;  // the whole attribute, header included
};

// Checks the record's signature and update sequence and puts the saved sector tails back.
void applyUpdateSequence(std::vector<std::uint8_t>& record, std::uint32_t recordSize);

// The attributes of a fixed record in stored order, up to the end marker.
std::vector<NtfsAttribute> parseAttributes(const std::vector<std::uint8_t>& record, NtfsBudgets& budgets);

// The value bytes of a resident attribute.
std::vector<std::uint8_t> residentValue(const NtfsAttribute& attribute);

// Header fields shared by the run-list decoder and the entry parser.
bool isNonResident(const NtfsAttribute& attribute);
std::uint16_t attributeFlags(const NtfsAttribute& attribute);
// The end of the attribute's name: name offset + 2 x name length (the offset alone when unnamed).
std::uint32_t attributeNameEnd(const NtfsAttribute& attribute);
std::u16string attributeName(const NtfsAttribute& attribute);

}  // namespace ovl::fs::ntfs
