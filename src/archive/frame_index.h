// "image.index": every zstd frame of every chunk file mapped to the raw image bytes it decodes
// to, so that a reader can serve a raw offset by decoding one frame. An accelerator only: it is
// derived from the chunks and the manifest, and a reader that finds it missing or disagreeing
// decodes from the start of the chunk instead.
#pragma once

#include <cstdint>
#include <filesystem>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive_manifest.h"
#include "base/tool_error.h"

namespace ovl::archive {

inline constexpr const char* kFrameIndexFileName = "image.index";
inline constexpr const char* kFrameIndexSchema = "ostrandvale-frame-index-v1";

struct FrameIndexEntry {
    std::string chunk_file;               // the manifest's chunk file name
    std::uint64_t raw_offset = 0;         // absolute raw offset of the frame's first byte
    std::uint64_t raw_length = 0;         // raw bytes the frame decodes to
    std::uint64_t compressed_offset = 0;  // offset of the frame in the chunk file
    std::uint64_t compressed_length = 0;  // whole frame: header, blocks and checksum

    friend bool operator==(const FrameIndexEntry&, const FrameIndexEntry&) = default;
};

// The verdict of comparing a stored index with the chunks.
struct FrameIndexCheck {
    bool present = false;
    bool matches = false;
    std::uint64_t frameCount = 0;    // set only when matches
    std::uint64_t largestFrame = 0;  // largest raw_length; set only when matches
    std::string message;
};

// The walk of a chunk found whole frames, but not as many as its coverage and frame span imply:
// a frame was lost or added whole, so where each frame's bytes belong in the image cannot be told.
class FrameCountMismatch : public ToolError {
public:
    explicit FrameCountMismatch(const std::string& message) : ToolError(message) {}
};

// The data frames of one chunk file with their raw ranges, which follow from the chunk's raw
// start, its recorded coverage and the frame span (0: one frame per chunk). Skippable frames
// such as the seek table get no entry. No frame is decoded. Throws ToolError (FrameCountMismatch
// for a count of frames that does not fit the coverage).
std::vector<FrameIndexEntry> scanChunkFrames(const std::filesystem::path& chunkPath, std::string_view chunkName,
                                             std::uint64_t rawStart, std::uint64_t rawCovered, std::uint64_t frameSpan);

// The index of a whole archive: its chunks in manifest order. Throws ToolError from the first
// chunk that fails, or frameSpanProblem's text for a frame span out of its rule.
std::vector<FrameIndexEntry> buildFrameIndex(const std::filesystem::path& archiveDir, const ArchiveManifest& manifest);

// Compares the stored index with one rebuilt from the chunks; failures go into the message.
FrameIndexCheck verifyFrameIndex(const std::filesystem::path& archiveDir, const ArchiveManifest& manifest);

// The whole text of "image.index": sixteen header comment lines, then one line per entry.
std::string renderFrameIndex(const std::vector<FrameIndexEntry>& entries);

// The entries of an index text in file order; `pathText` names the file in messages.
// Throws "malformed frame index at line " + N + ": " + pathText.
std::vector<FrameIndexEntry> parseFrameIndex(std::istream& in, std::string_view pathText);

// The frames the manifest's chunks hold (each chunk's coverage over the frame span, rounded up,
// but no more than its chunk file's size on disk allows; for a chunk file that is missing or no
// regular file, no more than the largest chunk file present allows, and none when none is),
// and the most bytes "image.index" of that many frames can take as it is written, a carriage
// return on each line allowed. Both saturate.
std::uint64_t frameIndexFrames(const std::filesystem::path& archiveDir, const ArchiveManifest& manifest);
std::uint64_t largestFrameIndexBytes(const std::filesystem::path& archiveDir, const ArchiveManifest& manifest);

// The entries of the archive's "image.index"; empty when there is no such file. A manifest whose
// frame span is out of its rule gives no bound: the file is not read, ToolError frameSpanProblem's
// text. A file larger than largestFrameIndexBytes is refused by its size before it is read: ToolError
// "<path> is larger than an index of this archive's N frames can be (at most M bytes): it is
// damaged or not this archive's". One that cannot be opened or read: "cannot read <path>".
std::vector<FrameIndexEntry> readFrameIndex(const std::filesystem::path& archiveDir, const ArchiveManifest& manifest);

// Replaces the archive's "image.index" atomically. Throws ToolError.
void writeFrameIndex(const std::filesystem::path& archiveDir, const std::vector<FrameIndexEntry>& entries);

// The entry whose raw range holds the offset, or nullptr. An unsorted list finds nothing.
const FrameIndexEntry* findFrameEntry(const std::vector<FrameIndexEntry>& entries, std::uint64_t rawOffset);

}  // namespace ovl::archive
