// The directory records of an ISO 9660 directory extent, walked sector by sector, and the
// recording times they carry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

namespace ovl::fs::iso9660 {

inline constexpr std::uint64_t kSectorBytes = 2048;
inline constexpr std::uint64_t kMaxDirectoryBytes = std::uint64_t{32} << 20;
inline constexpr std::uint64_t kDirectoryReadPiece = std::uint64_t{1} << 20;
inline constexpr std::size_t kMaxDirectoryRecords = 100000;
inline constexpr std::size_t kRecordHeaderBytes = 33;
inline constexpr std::uint8_t kFlagDirectory = 0x02;
inline constexpr std::uint8_t kFlagAssociated = 0x04;
inline constexpr std::uint8_t kFlagMultiExtent = 0x80;

// An extent and a length in bytes; also a continuation area as {block, offset + length}.
struct IsoPiece {
    std::uint32_t extent = 0;
    std::uint32_t length = 0;
    friend bool operator==(const IsoPiece&, const IsoPiece&) = default;
};

// One directory record as it lies in the directory's bytes (pointers into them).
struct IsoRecord {
    const std::uint8_t* bytes = nullptr;
    std::uint8_t length = 0;
    std::uint8_t identifierLength = 0;
    std::uint8_t flags = 0;
    std::uint32_t extent = 0;
    std::uint32_t dataLength = 0;
    const std::uint8_t* systemUse = nullptr;
    std::size_t systemUseLength = 0;

    const std::uint8_t* identifier() const { return bytes + kRecordHeaderBytes; }
    // The record of the directory itself (0x00) or of its parent (0x01).
    bool selfOrParent() const { return identifierLength == 1 && bytes[kRecordHeaderBytes] <= 1; }
};

// Hands every record of a directory's bytes to `visitor`, in order. Throws when a record is
// too short, crosses a sector or the directory holds more than kMaxDirectoryRecords records.
void forEachIsoRecord(std::span<const std::uint8_t> bytes, const std::function<void(const IsoRecord&)>& visitor);

// Unix seconds of a 7-byte recording time (directory records, short Rock Ridge stamps) and of a
// 17-byte digit form (long Rock Ridge stamps); 0 for a stamp that is not a valid time.
std::int64_t isoShortTime(const std::uint8_t* stamp);
std::int64_t isoLongTime(const std::uint8_t* stamp);

}  // namespace ovl::fs::iso9660
