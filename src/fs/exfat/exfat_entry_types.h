// The 32-byte exFAT directory entries: their type bytes and what the type's bits say.
#pragma once

#include <cstdint>

namespace ovl::fs::exfat {

inline constexpr std::size_t kEntryBytes = 32;

inline constexpr std::uint8_t kEndOfDirectory = 0x00;
inline constexpr std::uint8_t kBitmapEntry = 0x81;
inline constexpr std::uint8_t kUpcaseEntry = 0x82;
inline constexpr std::uint8_t kVolumeLabelEntry = 0x83;
inline constexpr std::uint8_t kFileEntry = 0x85;
inline constexpr std::uint8_t kStreamEntry = 0xC0;
inline constexpr std::uint8_t kNameEntry = 0xC1;
inline constexpr std::uint8_t kFirstBenignSecondary = 0xE0;

inline bool isInUse(std::uint8_t type) { return (type & 0x80) != 0; }
// In use, primary (bit 6 clear) and benign (bit 5 set): readers that do not know it may skip it.
inline bool isBenignPrimary(std::uint8_t type) { return (type & 0xE0) == 0xA0; }

}  // namespace ovl::fs::exfat
