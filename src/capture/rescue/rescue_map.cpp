#include "capture/rescue/rescue_map.h"

#include <algorithm>
#include <cstdio>

#include "archive/bounded_file.h"
#include "base/tool_error.h"
#include "core/atomic_file.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/time_text.h"
#include "sources/region_union.h"

namespace ovl::capture {
namespace {

bool isStatusCharacter(char c) { return c == '?' || c == '*' || c == '/' || c == '-' || c == '+'; }

bool isSeparator(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// The first three whitespace-separated tokens; missing ones are empty, later ones are ignored.
struct LineTokens {
    std::string_view token[3];
};

LineTokens splitTokens(std::string_view line) {
    LineTokens out;
    std::size_t i = 0;
    for (int n = 0; n < 3; ++n) {
        while (i < line.size() && isSeparator(line[i])) ++i;
        const std::size_t start = i;
        while (i < line.size() && !isSeparator(line[i])) ++i;
        out.token[n] = line.substr(start, i - start);
    }
    return out;
}

bool isOneStatusCharacter(std::string_view token) { return token.size() == 1 && isStatusCharacter(token[0]); }

std::string linePrefix(std::size_t lineNumber) { return "ddrescue map line " + std::to_string(lineNumber) + ": "; }

// The union of the regions, sorted, clipped to the image; empty regions and regions wholly
// beyond the image drop out. Overlapping or touching regions become one.
std::vector<sources::BadRegion> unionWithinImage(const std::vector<sources::BadRegion>& regions,
                                                 std::uint64_t imageSize) {
    std::vector<sources::BadRegion> clipped;
    for (const auto& region : regions) {
        if (region.length == 0 || region.offset >= imageSize) continue;
        clipped.push_back({region.offset, std::min(region.length, imageSize - region.offset)});
    }
    return sources::unionOfRegions(clipped);
}

void appendBlockLine(std::string& out, std::uint64_t pos, std::uint64_t size, char status) {
    out += formatMapHex(pos);
    out += "  ";
    out += formatMapHex(size);
    out += "  ";
    out += status;
    out += '\n';
}

}  // namespace

std::string_view trimBlanks(std::string_view text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && (text[begin] == ' ' || text[begin] == '\t')) ++begin;
    while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
    return text.substr(begin, end - begin);
}

std::string formatMapHex(std::uint64_t value) {
    char buffer[24];
    std::snprintf(buffer, sizeof buffer, "0x%llX", static_cast<unsigned long long>(value));
    return buffer;
}

std::uint64_t parseMapHex(std::string_view token, std::size_t lineNumber) {
    if (token.size() <= 2 || token[0] != '0' || (token[1] != 'x' && token[1] != 'X')) {
        throw ToolError(linePrefix(lineNumber) + "expected a 0x number, got '" + std::string(token) + "'");
    }
    std::uint64_t value = 0;
    for (std::size_t i = 2; i < token.size(); ++i) {
        const int digit = core::hexDigitValue(token[i]);
        if (digit < 0) throw ToolError(linePrefix(lineNumber) + "bad hexadecimal '" + std::string(token) + "'");
        if (value >= (std::uint64_t{1} << 60)) throw ToolError(linePrefix(lineNumber) + "number too large");
        value = (value << 4) | static_cast<std::uint64_t>(digit);
    }
    return value;
}

RescueMap parseRescueMap(std::string_view text) {
    RescueMap map;
    bool haveStatusLine = false;
    std::uint64_t expectedPos = 0;
    std::size_t lineNumber = 0;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        ++lineNumber;

        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = trimBlanks(line);
        if (line.empty() || line.front() == '#') continue;
        const auto tokens = splitTokens(line);

        if (!haveStatusLine) {
            if (tokens.token[0].empty() || !isOneStatusCharacter(tokens.token[1])) {
                throw ToolError(linePrefix(lineNumber) + "expected the status line");
            }
            map.current_pos = parseMapHex(tokens.token[0], lineNumber);
            map.current_status = tokens.token[1][0];
            haveStatusLine = true;
            continue;
        }

        if (tokens.token[0].empty() || tokens.token[1].empty() || !isOneStatusCharacter(tokens.token[2])) {
            throw ToolError(linePrefix(lineNumber) + "expected 'pos size status'");
        }
        RescueMapBlock block;
        block.pos = parseMapHex(tokens.token[0], lineNumber);
        block.size = parseMapHex(tokens.token[1], lineNumber);
        block.status = tokens.token[2][0];
        if (block.pos != expectedPos) {
            throw ToolError(linePrefix(lineNumber) + "blocks are not contiguous (expected offset " +
                            formatMapHex(expectedPos) + ", got " + formatMapHex(block.pos) + ")");
        }
        if (block.size == 0 || block.size > UINT64_MAX - block.pos) {
            throw ToolError(linePrefix(lineNumber) + "bad block size");
        }
        expectedPos = block.pos + block.size;
        map.blocks.push_back(block);
    }
    if (!haveStatusLine) throw ToolError("not a ddrescue map: no status line");
    if (map.blocks.empty()) throw ToolError("not a ddrescue map: no blocks");
    return map;
}

RescueMap readRescueMap(const std::filesystem::path& path) {
    std::string content;
    int error = 0;
    switch (archive::readFileBounded(path, maxRescueMapBytes, content, error)) {
        case archive::BoundedReadStatus::ok:
            break;
        case archive::BoundedReadStatus::tooLarge:
            throw ToolError("ddrescue map is implausibly large: " + core::pathToUtf8(path));
        case archive::BoundedReadStatus::cannotOpen:
        case archive::BoundedReadStatus::readError:
            throw ToolError("cannot read ddrescue map: " + core::pathToUtf8(path));
    }
    return parseRescueMap(content);
}

std::uint64_t mapCoverageEnd(const RescueMap& map) {
    if (map.blocks.empty()) return 0;
    return map.blocks.back().pos + map.blocks.back().size;
}

std::vector<sources::BadRegion> unfinishedRegions(const RescueMap& map) {
    std::vector<sources::BadRegion> out;
    for (const auto& block : map.blocks) {
        if (block.status == '+' || block.size == 0) continue;
        if (!out.empty() && out.back().offset + out.back().length == block.pos) {
            out.back().length += block.size;
        } else {
            out.push_back({block.pos, block.size});
        }
    }
    return out;
}

std::string renderRescueMap(std::uint64_t imageSize, const std::vector<sources::BadRegion>& regions,
                            std::string_view commandLine) {
    std::string out;
    out += "# Mapfile. Created by Ostrandvale " OVL_VERSION "\n";
    out += "# Command line: ";
    out += commandLine;
    out += "\n# Start time: " + core::utcTimestampNow() + "\n";
    out += "# current_pos  current_status  current_pass\n";
    out += formatMapHex(imageSize) + "     +               1\n";
    out += "#      pos        size  status\n";
    // Regions may overlap (a region that grew across a chunk commit is journalled again in full):
    // every byte of any of them is bad, so the map is drawn from their union.
    std::uint64_t cursor = 0;
    for (const auto& region : unionWithinImage(regions, imageSize)) {
        if (cursor < region.offset) appendBlockLine(out, cursor, region.offset - cursor, '+');
        appendBlockLine(out, region.offset, region.length, '-');
        cursor = region.offset + region.length;
    }
    if (cursor < imageSize) appendBlockLine(out, cursor, imageSize - cursor, '+');
    return out;
}

void writeRescueMap(const std::filesystem::path& path, std::uint64_t imageSize,
                    const std::vector<sources::BadRegion>& regions, std::string_view commandLine) {
    core::writeStringAtomically(path, renderRescueMap(imageSize, regions, commandLine), "rescue map");
}

}  // namespace ovl::capture
