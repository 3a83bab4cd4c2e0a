// Shared by the filesystem reader fuzz targets: a bounded walk of an opened reader, folder by
// folder with every file mapped, trapping when a listing or layout breaks what callers rely on.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/tool_error.h"
#include "image/filesystem_reader.h"

namespace ovl::fuzz {

// Bounds the walk so that one input stays quick; the reader's own budgets bound each call.
constexpr int kMaxWalkDepth = 8;
constexpr std::size_t kMaxWalkEntries = 2000;

// Segments in file order, placed ones inside the image, gaps inside the file; with
// `coversFile` the segments end exactly at the file's size.
inline void checkLayout(const image::ImageFile& file, const image::FileLayout& layout, std::uint64_t imageSize,
                        bool coversFile) {
    std::uint64_t position = 0;
    for (const auto& s : layout.segments) {
        if (s.fileOffset != position) __builtin_trap();
        if (!s.sparse && !s.missing && (s.imageOffset > imageSize || s.length > imageSize - s.imageOffset)) {
            __builtin_trap();
        }
        position += s.length;
    }
    if (position > file.size || (coversFile && position != file.size)) __builtin_trap();
    for (const BadRegion& gap : layout.gaps) {
        if (gap.offset > file.size || gap.length > file.size - gap.offset) __builtin_trap();
    }
}

inline void walkReader(image::FilesystemReader& reader, const image::ImageFile& directory, int depth,
                       std::size_t& seen, std::uint64_t imageSize, bool coversFile) {
    std::vector<image::ImageFile> entries;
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
        checkLayout(entry, reader.layout(entry), imageSize, coversFile);
    }
}

}  // namespace ovl::fuzz
