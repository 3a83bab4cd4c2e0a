// The System Use entries of one directory record (the SUSP framing and the Rock Ridge entries
// the reader acts on), following continuation areas within fixed budgets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "fs/iso9660/iso9660_records.h"

namespace ovl::fs::iso9660 {

inline constexpr std::size_t kMaxRockRidgeNameBytes = 255;
inline constexpr std::size_t kMaxContinuationAreas = 8;
inline constexpr std::uint64_t kMaxContinuationBytesPerRecord = 65536;
inline constexpr std::uint64_t kDirectoryContinuationBudget = std::uint64_t{64} << 20;

struct RockRidgeInfo {
    bool sp = false;
    bool er = false;
    bool rockRidge = false;  // an "RR" or a usable "NM" entry
    bool relocated = false;  // "RE"
    bool childLink = false;  // "CL"
    bool special = false;    // a symbolic link or a device, fifo or socket
    bool sparse = false;     // "SF"
    bool hasModified = false;
    bool hasName = false;
    std::uint8_t spSkip = 0;
    std::uint32_t childLinkLocation = 0;
    std::string name;
    std::int64_t modified = 0;
    std::vector<IsoPiece> continuationAreas;  // {block, offset + length} of each area read
};

// Reads `length` bytes at a volume offset (inside the readable length, already checked).
using IsoAreaReader = std::function<std::vector<std::uint8_t>(std::uint64_t offset, std::uint64_t length)>;

// Fills `info` from the entries of one record's System Use area and its continuation areas.
// `budget` is what the current directory may still read in continuation areas; it shrinks by
// each area read. Continuation areas must end inside `readableLength`.
void parseSystemUse(const std::uint8_t* area, std::size_t length, RockRidgeInfo& info, std::uint64_t& budget,
                    std::uint64_t readableLength, const IsoAreaReader& read);

}  // namespace ovl::fs::iso9660
