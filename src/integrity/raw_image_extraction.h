// The raw disk image rebuilt from an archive's chunks and proved against the manifest's size
// and SHA-256. With a SalvageReport, every chunk is taken frame by frame: frames that decode are
// kept at their offsets, the others become zeros and are listed in a gaps file beside the
// output, which also names each chunk that no longer matches its recorded hash although every
// frame of it decoded.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "archive/archive_manifest.h"
#include "archive/frame_index.h"
#include "integrity/salvage_report.h"

namespace ovl::core {
class BlockOutput;
}  // namespace ovl::core

namespace ovl::integrity {

// A frame above this raw or compressed size is not decoded in one piece by salvage: it is checked
// as a stream, then decoded again into the image, so an index or a manifest cannot make it
// allocate at will.
inline constexpr std::uint64_t kSalvageFrameLimit = std::uint64_t{1} << 30;

// Writes the image to `outputPath` under a temporary name beside it and renames it into place
// once it is whole and proved (with salvage: once it is whole). Passing a report allows salvage,
// which takes every chunk frame by frame and keeps every frame that decodes, whether or not the
// chunk matches its recorded hash.
// Returns the output path. An output inside an archive folder is refused before anything is
// read (core::refuseOutputInsideArchive, "the output image"). Throws ToolError; a cancel throws
// CancelledError; on every failure the temporary file is removed and an existing output is left
// as it was.
std::filesystem::path extractRawImage(const std::filesystem::path& archiveDir, const std::filesystem::path& outputPath,
                                      SalvageReport* report);

// The same into a file the caller has created and holds open for writing at its start;
// `outputPath` names it in messages and places the gaps file. With `flushAhead` the file goes
// to its device while it is written, for a caller that flushes it afterwards. Returns the
// bytes written.
std::uint64_t writeRawImage(const std::filesystem::path& archiveDir, const std::filesystem::path& outputPath,
                            int outputDescriptor, SalvageReport* report, bool flushAhead = false);

// Appends one chunk's `raw_covered` bytes to the output, frame by frame: the frames of `frames`
// (the whole index; those of this chunk are used when they describe it exactly, and never for a
// chunk that `matchesRecord`, its recorded hash), else those of its seek table when they
// describe it exactly, else the frames found by walking the chunk's frame headers up to the
// first broken one. A frame that does not decode whole to its raw length is zeros and a gap,
// and so is every frame after a broken header. A chunk file that cannot be opened is one gap of
// zeros over its whole raw range, and so is a damaged chunk whose walk finds another number of
// frames than its coverage implies (no frame's place can be told then).
void salvageExtractImage(const std::filesystem::path& archiveDir, const archive::ArchiveManifest& manifest,
                         const archive::ChunkRecord& chunk, std::uint64_t chunkRawOffset,
                         const std::vector<archive::FrameIndexEntry>& frames, core::BlockOutput& output,
                         SalvageReport& report, bool matchesRecord = false);

// Whether a list of one chunk's frames (from the index or the seek table) describes the chunk
// exactly: as many frames as its coverage and frame span imply, each of the raw length they
// give it, following one another from the chunk's first raw byte and its first compressed byte
// and ending exactly at `framesEnd`, the start of the chunk's seek table (or the file's end).
bool frameListDescribesChunk(const std::vector<archive::FrameIndexEntry>& entries, std::uint64_t chunkRawOffset,
                             std::uint64_t rawCovered, std::uint64_t frameSpan, std::uint64_t framesEnd);

}  // namespace ovl::integrity
