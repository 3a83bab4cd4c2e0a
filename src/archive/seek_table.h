// The seek table at the end of a chunk file, in the Zstandard Seekable Format: a zstd skippable
// frame listing each frame's compressed and decompressed size, so that any seekable-format
// reader can seek inside the chunk and a plain zstd decoder passes over it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace ovl::archive {

inline constexpr std::uint32_t kSeekTableSkippableMagic = 0x184D2A5E;
inline constexpr std::uint32_t kSeekableMagic = 0x8F92EAB1;
inline constexpr std::size_t kSeekTableFooterSize = 9;    // frame count, descriptor, magic
inline constexpr std::size_t kSeekTableMinimumSize = 17;  // skippable header and footer

struct SeekTableEntry {
    std::uint32_t compressedSize = 0;
    std::uint32_t decompressedSize = 0;

    friend bool operator==(const SeekTableEntry&, const SeekTableEntry&) = default;
};

struct SeekTable {
    bool present = false;                 // the chunk ends with a seek-table footer
    std::vector<SeekTableEntry> entries;  // one per zstd frame, in file order
};

// 8 * frameCount + 17, the bytes a table of that many frames takes. Throws ToolError
// "seek table would need more than 4 GiB" when its skippable frame size does not fit 32 bits.
std::uint64_t seekTableByteCount(std::uint64_t frameCount);

// The table's bytes for the data frames of one chunk, in file order; written without
// per-frame checksums. Throws ToolError.
std::vector<std::uint8_t> writeSeekTable(std::span<const SeekTableEntry> frames);

// From the last 9 bytes of a file of `fileSize` bytes: the size of the table the footer
// announces, or none when the footer carries no seekable magic. Throws
// "seek table claims more frames than the file holds: " + pathText.
std::optional<std::uint64_t> seekTableSizeFromFooter(std::span<const std::uint8_t, kSeekTableFooterSize> footer,
                                                     std::uint64_t fileSize, std::string_view pathText);

// The table from the last bytes of a file, exactly as many as the footer announced. Accepts
// entries with per-frame checksums (which it skips) and throws ToolError for a table that is
// not well formed.
SeekTable parseSeekTable(std::span<const std::uint8_t> table);

// The seek table of a chunk file; not present when the file does not end with one.
// Throws ToolError when the file cannot be opened or read, or its table is not well formed.
SeekTable readSeekTable(const std::filesystem::path& chunkPath);

}  // namespace ovl::archive
