// The FAT volumes that tools/make_fat_fixtures.py makes with mkfs.fat and mtools, with what
// sleuthkit reads in them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "test_support/external_tools.h"
#include "test_support/volume_walk.h"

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

}  // namespace ovl::test

// The bytes of fixture image `name` (without ".img") into `var` and the fixture folder into
// `var##Folder`; skips the test when the tools that make the fixtures are missing.
#define OVL_FAT_FIXTURE_OR_SKIP(var, name)                                                                             \
    std::string problem_##var;                                                                                         \
    const std::filesystem::path var##Folder = ::ovl::test::fatFixtureFolder(problem_##var);                            \
    if (!problem_##var.empty()) {                                                                                      \
        if (problem_##var.rfind("skipped:", 0) == 0) GTEST_SKIP() << problem_##var;                                    \
        for (const char* tool :                                                                                        \
             {"mkfs.fat", "fsck.fat", "mcopy", "fls", "tsk_recover", "icat", "istat", "fsstat", "sgdisk", "sfdisk"}) { \
            if (!::ovl::test::haveProgram(tool)) GTEST_SKIP() << "skipped: " << tool << " is not installed";           \
        }                                                                                                              \
        FAIL() << problem_##var;                                                                                       \
    }                                                                                                                  \
    std::vector<std::uint8_t> var = ::ovl::test::readFileBytes(var##Folder / (std::string(name) + ".img"))
