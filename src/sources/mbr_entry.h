// One 16-byte partition entry of an MBR or of an extended boot record, as stored on disk.
#pragma once

#include <cstdint>

#include "core/byte_order.h"

namespace ovl::sources {

struct MbrTableEntry {
    std::uint8_t bootFlag = 0;
    std::uint8_t type = 0;
    std::uint32_t firstSector = 0;  // relative to the record's frame of reference
    std::uint32_t sectorCount = 0;
};

constexpr std::size_t mbrEntryTableOffset = 446;
constexpr std::size_t mbrEntrySize = 16;

// Entry `index` (0..3) of a boot record of at least 512 bytes.
inline MbrTableEntry readMbrTableEntry(const std::uint8_t* record, int index) {
    const std::uint8_t* e = record + mbrEntryTableOffset + mbrEntrySize * static_cast<std::size_t>(index);
    return {e[0], e[4], core::loadLe32(e + 8), core::loadLe32(e + 12)};
}

// The types that announce an extended partition holding a chain of extended boot records.
inline bool isExtendedPartitionType(std::uint8_t type) { return type == 0x05 || type == 0x0F || type == 0x85; }

}  // namespace ovl::sources
