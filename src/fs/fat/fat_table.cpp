/*
 * Turns a cluster number into the position and value of its FAT entry, and that value into the
 * next step of a chain. Callers locate, read and decode an entry, then judge its value; nothing is
 * kept between calls.
 */
#include "fs/fat/fat_table.h"

#include "base/tool_error.h"
#include "core/byte_order.h"

namespace ovl::fs::fat {

std::uint64_t fatEntryPosition(std::uint32_t fatWidth, std::uint64_t n) {
    // FAT12 packs two entries into three bytes, so cluster 3 starts at byte 4.
    if (fatWidth == 12) return n + n / 2;
    return fatWidth == 16 ? 2 * n : 4 * n;
}

std::uint32_t fatEntryBytes(std::uint32_t fatWidth) { return fatWidth == 32 ? 4 : 2; }

std::uint32_t fatEntryValue(std::uint32_t fatWidth, std::uint64_t n, const std::uint8_t* bytes) {
    if (fatWidth == 32) return core::loadLe32(bytes) & 0x0FFFFFFF;
    const std::uint16_t word = core::loadLe16(bytes);
    if (fatWidth == 16) return word;
    // An odd FAT12 entry fills the upper 12 bits of the word, an even one the lower 12.
    return (n & 1) != 0 ? word >> 4 : word & 0xFFFu;
}

namespace {

std::uint32_t endMark(std::uint32_t fatWidth) { return fatWidth == 12 ? 0xFF8 : fatWidth == 16 ? 0xFFF8 : 0x0FFFFFF8; }

}  // namespace

bool isFatLink(const FatGeometry& geometry, std::uint32_t value) {
    return value < endMark(geometry.fatWidth) - 8 && geometry.isValidCluster(value);
}

std::uint32_t nextClusterFromEntry(const FatGeometry& geometry, std::uint32_t value) {
    if (value >= endMark(geometry.fatWidth)) return 0;
    // The eight values below the end mark are reserved or bad: 0xFF0 to 0xFF7 on FAT12.
    if (value >= 2 && value < endMark(geometry.fatWidth) - 8) {
        if (!geometry.isValidCluster(value)) throw ToolError("invalid FAT cluster number");
        return value;
    }
    throw ToolError("free, reserved or bad cluster in FAT chain");
}

}  // namespace ovl::fs::fat
