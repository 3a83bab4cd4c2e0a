// Fixed-width integers read from and written to byte buffers in a stated byte order, whatever
// the host's.
#pragma once

#include <cstdint>
#include <vector>

namespace ovl::core {

// Both bytes are promoted to int before the shift, so the high byte survives until the cast: bytes
// 34 12 (hex) give 0x1234. Reading single bytes means `p` needs no alignment, only two readable
// bytes.
inline std::uint16_t loadLe16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
inline std::uint32_t loadLe32(const std::uint8_t* p) {
    // Each byte is widened to unsigned before its shift; as a promoted int, a top byte of 0x80 or
    // more would reach the sign bit at 24.
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
inline std::uint64_t loadLe64(const std::uint8_t* p) {
    // The upper half is widened first, since shifting a 32-bit value by 32 is undefined.
    return std::uint64_t(loadLe32(p)) | std::uint64_t(loadLe32(p + 4)) << 32;
}
inline std::uint16_t loadBe16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
inline std::uint32_t loadBe32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | std::uint32_t(p[3]);
}
inline std::uint64_t loadBe64(const std::uint8_t* p) { return std::uint64_t(loadBe32(p)) << 32 | loadBe32(p + 4); }
inline void storeBe16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}
inline void storeBe32(std::uint8_t* p, std::uint32_t v) {
    // The high half goes first: 0x11223344 is stored as 11 22 33 44.
    storeBe16(p, static_cast<std::uint16_t>(v >> 16));
    storeBe16(p + 2, static_cast<std::uint16_t>(v));
}
inline void storeBe64(std::uint8_t* p, std::uint64_t v) {
    storeBe32(p, static_cast<std::uint32_t>(v >> 32));
    storeBe32(p + 4, static_cast<std::uint32_t>(v));
}

inline void storeLe16(std::uint8_t* p, std::uint16_t value) {
    p[0] = static_cast<std::uint8_t>(value);
    p[1] = static_cast<std::uint8_t>(value >> 8);
}
inline void storeLe32(std::uint8_t* p, std::uint32_t value) {
    // The lowest byte goes first: 0x11223344 is stored as 44 33 22 11.
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(value >> (8 * i));
}
inline void storeLe64(std::uint8_t* p, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(value >> (8 * i));
}
inline void appendLe32(std::vector<std::uint8_t>& bytes, std::uint32_t value) {
    std::uint8_t le[4];
    storeLe32(le, value);
    // The vector may reallocate here, so pointers into `bytes` taken earlier may no longer hold.
    bytes.insert(bytes.end(), le, le + 4);
}
inline void appendLe64(std::vector<std::uint8_t>& bytes, std::uint64_t value) {
    std::uint8_t le[8];
    storeLe64(le, value);
    bytes.insert(bytes.end(), le, le + 8);
}

}  // namespace ovl::core
