// Shared by the filesystem reader fuzz targets: a walk of an opened reader folder by folder,
// every file and named stream mapped, checking what every caller relies on, within a budget of
// depth and entries so that one input stays quick (the reader's own budgets bound each call).
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/tool_error.h"
#include "fs/filesystem_reader.h"

namespace ovl::fuzz {

inline constexpr int kMaxWalkDepth = 8;
inline constexpr std::size_t kMaxWalkEntries = 2000;

inline constexpr std::uint64_t kMaxDecodedBytes = 65536;

// A seed that its probe does not name, or that its reader does not open, fuzzes only the probe.
// CI runs each reader target over its seeds with OVL_FUZZ_SEEDS_MUST_OPEN set before it fuzzes;
// such an input then ends the run with the reason. Declared first in the input function:
// `probed` once the probe has named the volume, `opened` once the reader is open, `failed` with
// what the opening threw.
class SeedCheck {
public:
    SeedCheck() = default;
    SeedCheck(const SeedCheck&) = delete;
    SeedCheck& operator=(const SeedCheck&) = delete;
    ~SeedCheck() {
        if (opened_ || std::getenv("OVL_FUZZ_SEEDS_MUST_OPEN") == nullptr) return;
        std::fprintf(stderr, "seed check: %s%s\n",
                     probed_ ? "the reader did not open the input: " : "the probe did not name the input",
                     error_.c_str());
        std::_Exit(1);
    }
    void probed() { probed_ = true; }
    void opened() { opened_ = true; }
    void failed(const ToolError& error) { error_ = error.what(); }

private:
    bool probed_ = false;
    bool opened_ = false;
    std::string error_;
};

// Segments in file order after the resident bytes, placed ones inside the image, gaps inside the
// file; with `coversFile` (a reader whose layouts always reach the file's size) the segments end
// exactly at the size. A decoded piece (compressed data) has no place of its own in the image:
// its first bytes are decoded instead, which must give exactly the bytes asked for.
inline void checkLayout(const fs::ImageFile& file, const fs::FileLayout& layout, std::uint64_t imageSize,
                        bool coversFile) {
    std::uint64_t position = layout.inlineBytes.size();
    for (const auto& s : layout.segments) {
        if (s.fileOffset != position) __builtin_trap();
        if (s.decoder) {
            const std::uint64_t length = s.length < kMaxDecodedBytes ? s.length : kMaxDecodedBytes;
            try {
                if (s.decoder->decode(0, length).size() != length) __builtin_trap();
            } catch (const ToolError&) {
            }
        } else if (!s.sparse && !s.missing && (s.imageOffset > imageSize || s.length > imageSize - s.imageOffset)) {
            __builtin_trap();
        }
        position += s.length;
    }
    if (position > file.size || (coversFile && position != file.size)) __builtin_trap();
    for (const sources::BadRegion& gap : layout.gaps) {
        if (gap.offset > file.size || gap.length > file.size - gap.offset) __builtin_trap();
    }
}

// Lists `directory` and everything below it; a failing listing or layout ends only that part.
inline void walkReader(fs::FilesystemReader& reader, const fs::ImageFile& directory, int depth, std::size_t& seen,
                       std::uint64_t imageSize, bool coversFile) {
    std::vector<fs::ImageFile> entries;
    try {
        entries = reader.list(directory);
    } catch (const ToolError&) {
        return;
    }
    for (const auto& entry : entries) {
        if (++seen > kMaxWalkEntries) return;
        const std::string prefix = directory.path.empty() ? "" : directory.path + "/";
        if (entry.path.compare(0, prefix.size(), prefix) != 0) __builtin_trap();
        if (entry.directory) {
            if (depth < kMaxWalkDepth) walkReader(reader, entry, depth + 1, seen, imageSize, coversFile);
            continue;
        }
        try {
            checkLayout(entry, reader.layout(entry), imageSize, coversFile);
        } catch (const ToolError&) {
        }
        try {
            for (const auto& stream : reader.namedStreams(entry)) {
                checkLayout(stream, reader.layout(stream), imageSize, coversFile);
            }
        } catch (const ToolError&) {
        }
    }
}

// Walks the whole volume from its root, then builds its allocation map and checks that every
// range lies inside the image.
inline void walkVolume(fs::FilesystemReader& reader, std::uint64_t imageSize, bool coversFile = false) {
    std::size_t seen = 0;
    walkReader(reader, reader.resolve(""), 0, seen, imageSize, coversFile);
    for (const sources::BadRegion& range : reader.allocatedRanges()) {
        if (range.offset > imageSize || range.length > imageSize - range.offset) __builtin_trap();
    }
}

}  // namespace ovl::fuzz
