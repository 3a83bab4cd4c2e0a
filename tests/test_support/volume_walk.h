// A walk of a filesystem reader over a whole volume, as lines to compare with what standard
// tools (sleuthkit, debugfs) read in the same volume.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/digest.h"
#include "fs/filesystem_reader.h"
#include "image/image_source.h"

namespace ovl::test {

inline std::vector<std::string> readLines(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

// The file's bytes as its layout places them (missing and unreadable parts as zeros, decoded
// pieces through their decoders).
inline std::vector<std::uint8_t> layoutBytes(image::ImageSource& image, const fs::FileLayout& layout) {
    std::vector<std::uint8_t> bytes(layout.inlineBytes);
    for (const fs::LayoutSegment& segment : layout.segments) {
        if (segment.sparse || segment.missing) {
            bytes.resize(bytes.size() + segment.length);
            continue;
        }
        const std::vector<std::uint8_t> piece = segment.decoder
                                                    ? segment.decoder->decode(0, segment.length)
                                                    : image.readBytes(segment.imageOffset, segment.length, true);
        bytes.insert(bytes.end(), piece.begin(), piece.end());
    }
    return bytes;
}

// Every entry below `directory`, depth first, as the lines of <name>.tree: "d<TAB>path",
// "f<TAB>path<TAB>size<TAB>sha256", or "o<TAB>path" for an entry the reader does not extract
// (it has an unsupported reason); layouts that are not intact are reported as failures.
inline void walkVolume(fs::FilesystemReader& reader, image::ImageSource& image, const fs::ImageFile& directory,
                       std::vector<std::string>& lines) {
    for (const fs::ImageFile& entry : reader.list(directory)) {
        if (entry.directory) {
            lines.push_back("d\t" + entry.path);
            walkVolume(reader, image, entry, lines);
            continue;
        }
        if (!entry.unsupportedReason.empty()) {
            lines.push_back("o\t" + entry.path);
            continue;
        }
        const fs::FileLayout layout = reader.layout(entry);
        EXPECT_EQ(layout.state, "intact") << entry.path << ": " << layout.detail;
        const std::vector<std::uint8_t> bytes = layoutBytes(image, layout);
        lines.push_back("f\t" + entry.path + "\t" + std::to_string(bytes.size()) + "\t" +
                        core::sha256Hex(bytes.data(), bytes.size()));
    }
}

// The whole volume's walk from its root, sorted, to compare with `sortedTreeFile`.
inline std::vector<std::string> sortedVolumeWalk(fs::FilesystemReader& reader, image::ImageSource& image) {
    std::vector<std::string> lines;
    walkVolume(reader, image, reader.resolve("/"), lines);
    std::sort(lines.begin(), lines.end());
    return lines;
}

// The lines of "<name>.tree" in a fixture folder (written by a fixture script from what the
// standard tools read), sorted.
inline std::vector<std::string> sortedTreeFile(const std::filesystem::path& folder, const std::string& name) {
    std::vector<std::string> lines = readLines(folder / (name + ".tree"));
    std::sort(lines.begin(), lines.end());
    return lines;
}

}  // namespace ovl::test
