// The FAT volumes that tools/make_fat_fixtures.py makes with mkfs.fat and mtools, with what
// sleuthkit reads in them, and a walk of a reader over a whole volume to compare with it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/digest.h"
#include "image/filesystem_reader.h"
#include "image/image_source.h"
#include "test_support/external_tools.h"

namespace ovl::test {

inline const std::filesystem::path& fatFixtureFolder(std::string& problem) {
    static std::string failure;
    static const std::filesystem::path folder = cachedFixtureFolder("make_fat_fixtures.py", failure);
    problem = failure;
    return folder;
}

// "offset length" of the FAT volume in fixture `name` ("fat12" for fat12.img...).
inline std::pair<std::uint64_t, std::uint64_t> fatFixtureVolume(const std::filesystem::path& folder,
                                                                 const std::string& name) {
    std::ifstream in(folder / (name + ".volume"));
    std::uint64_t offset = 0, length = 0;
    in >> offset >> length;
    return {offset, length};
}

inline std::vector<std::string> readLines(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

// The file's bytes as its layout places them (missing and unreadable parts as zeros).
inline std::vector<std::uint8_t> layoutBytes(image::ImageSource& image, const image::FileLayout& layout) {
    std::vector<std::uint8_t> bytes(layout.inlineBytes);
    for (const image::LayoutSegment& segment : layout.segments) {
        if (segment.sparse || segment.missing) {
            bytes.resize(bytes.size() + segment.length);
            continue;
        }
        const std::vector<std::uint8_t> piece = image.readBytes(segment.imageOffset, segment.length, true);
        bytes.insert(bytes.end(), piece.begin(), piece.end());
    }
    return bytes;
}

// Every entry below `directory`, depth first, as the lines of <name>.tree: "d<TAB>path" or
// "f<TAB>path<TAB>size<TAB>sha256", with layouts that are not intact reported as failures.
inline void walkVolume(image::FilesystemReader& reader, image::ImageSource& image, const image::ImageFile& directory,
                       std::vector<std::string>& lines) {
    for (const image::ImageFile& entry : reader.list(directory)) {
        if (entry.directory) {
            lines.push_back("d\t" + entry.path);
            walkVolume(reader, image, entry, lines);
            continue;
        }
        const image::FileLayout layout = reader.layout(entry);
        EXPECT_EQ(layout.state, "intact") << entry.path << ": " << layout.detail;
        const std::vector<std::uint8_t> bytes = layoutBytes(image, layout);
        lines.push_back("f\t" + entry.path + "\t" + std::to_string(bytes.size()) + "\t" +
                        sha256Hex(bytes.data(), bytes.size()));
    }
}

}  // namespace ovl::test

// The bytes of fixture image `name` (without ".img") into `var` and the fixture folder into
// `var##Folder`; skips the test when the tools that make the fixtures are missing.
#define OVL_FAT_FIXTURE_OR_SKIP(var, name)                                                              \
    std::string problem_##var;                                                                         \
    const std::filesystem::path var##Folder = ::ovl::test::fatFixtureFolder(problem_##var);          \
    if (!problem_##var.empty()) {                                                                      \
        if (problem_##var.rfind("skipped:", 0) == 0) GTEST_SKIP() << problem_##var;                    \
        for (const char* tool : {"mkfs.fat", "mcopy", "fls", "tsk_recover", "icat", "istat", "fsstat", "sgdisk", "sfdisk"}) { \
            if (!::ovl::test::haveProgram(tool)) GTEST_SKIP() << "skipped: " << tool << " is not installed"; \
        }                                                                                              \
        FAIL() << problem_##var;                                                                       \
    }                                                                                                  \
    std::vector<std::uint8_t> var = ::ovl::test::readWholeFile(var##Folder / (std::string(name) + ".img"))
