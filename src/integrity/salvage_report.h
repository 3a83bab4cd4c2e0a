// What a salvage extraction of the raw image found: the damaged chunks, the frames that could
// not be decoded and are zeros in the output, and the gaps file that lists them beside it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace ovl::integrity {

// One zeroed stretch of the output image.
struct SalvageGap {
    std::string chunk;            // the chunk's file name as the manifest records it
    std::uint64_t frame = 0;      // frame number within the chunk, from 0
    std::uint64_t rawOffset = 0;  // absolute image offset of the first zeroed byte
    std::uint64_t rawLength = 0;
    std::string reason;

    friend bool operator==(const SalvageGap&, const SalvageGap&) = default;
};

// What is said of a chunk that does not match its recorded SHA-256 although some of its frames
// decoded: frames moved whole (two swapped, one cut and another doubled) each decode, beside a
// lost frame as well, and nothing but the chunk's hash tells where they belong.
inline constexpr std::string_view kUnprovenChunk =
    "the chunk does not match its recorded SHA-256, so the frames that decoded may be out of place; check the "
    "rebuilt image against raw_image_sha256";

struct SalvageReport {
    // Chunks that did not match their recorded hash, or that did but held a frame that does not
    // decode.
    std::uint64_t chunksDamaged = 0;
    std::uint64_t framesLost = 0;
    std::uint64_t bytesLost = 0;
    bool imageHashMatches = false;
    std::vector<SalvageGap> gaps;  // chunk order, then frame order
    // Chunks, as the manifest names them, that do not match their recorded hash although some
    // frame of them decoded (kUnprovenChunk).
    std::vector<std::string> unprovenChunks;
    std::filesystem::path gapsFile;  // set once the gaps file is written
};

// The gaps file of an output image: its full file name with ".salvage-gaps.txt" appended; for a
// bare file name, in the current folder ("./").
std::filesystem::path salvageGapsPath(const std::filesystem::path& outputPath);

// The gaps file's text: two comment lines, then one line per gap ("raw_offset raw_length chunk
// frame reason") or a line saying there are none, then a comment line for each chunk of
// `unprovenChunks` that says whether the image's hash matches.
std::string renderSalvageGaps(const SalvageReport& report);

// Writes the gaps file atomically. Throws ToolError.
void writeSalvageGapsFile(const std::filesystem::path& path, const SalvageReport& report);

}  // namespace ovl::integrity
