// ddrescue mapfiles in both directions: the "--map" of an imported image is read to learn which
// of its blocks the rescue never finished, and every finished archive gets "rescue.map", in
// which each unreadable region of the capture is a bad block and the rest is finished.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "sources/bad_region.h"

namespace ovl::capture {

struct RescueMapBlock {
    std::uint64_t pos = 0;
    std::uint64_t size = 0;  // never 0
    char status = '+';       // '?', '*', '/', '-' or '+'

    friend bool operator==(const RescueMapBlock&, const RescueMapBlock&) = default;
};

struct RescueMap {
    std::uint64_t current_pos = 0;
    char current_status = '+';
    std::vector<RescueMapBlock> blocks;  // in file order, contiguous from 0

    friend bool operator==(const RescueMap&, const RescueMap&) = default;
};

// Larger map files are refused before they are parsed.
inline constexpr std::uint64_t maxRescueMapBytes = 67108864;

// Reads and parses the mapfile; throws ToolError.
RescueMap readRescueMap(const std::filesystem::path& path);
// Parses mapfile text; throws ToolError naming the first line that fails.
RescueMap parseRescueMap(std::string_view text);

// The end of the last block; 0 without blocks.
std::uint64_t mapCoverageEnd(const RescueMap& map);
// The blocks that are not finished, in file order, adjacent ones merged.
std::vector<sources::BadRegion> unfinishedRegions(const RescueMap& map);

// The mapfile of an image of `imageSize` bytes whose unreadable regions are `regions` (in any
// order, overlapping or not); `commandLine` goes into its header.
std::string renderRescueMap(std::uint64_t imageSize, const std::vector<sources::BadRegion>& regions,
                            std::string_view commandLine);
// Stores the rendered map atomically; a failure leaves any earlier file in place.
void writeRescueMap(const std::filesystem::path& path, std::uint64_t imageSize,
                    const std::vector<sources::BadRegion>& regions, std::string_view commandLine);

// "0x" and upper-case hexadecimal digits without leading zeros ("0x0" for zero).
std::string formatMapHex(std::uint64_t value);
// A "0x" number of a map line; throws ToolError naming the line.
std::uint64_t parseMapHex(std::string_view token, std::size_t lineNumber);
// The text without leading and trailing spaces and tabs.
std::string_view trimBlanks(std::string_view text);

}  // namespace ovl::capture
