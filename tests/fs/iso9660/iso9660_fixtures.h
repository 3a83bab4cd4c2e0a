// The ISO 9660 images that tools/make_iso9660_fixtures.py makes with xorriso and genisoimage,
// with what xorriso and 7-Zip extract from them.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "test_support/external_tools.h"
#include "test_support/volume_walk.h"

namespace ovl::test {

inline const std::filesystem::path& iso9660FixtureFolder(std::string& problem) {
    static std::string failure;
    static const std::filesystem::path folder = cachedFixtureFolder("make_iso9660_fixtures.py", failure);
    problem = failure;
    return folder;
}

}  // namespace ovl::test

// The bytes of fixture image `name` (without ".img") into `var` and the fixture folder into
// `var##Folder`; skips the test when the tools that make the fixtures are missing.
#define OVL_ISO9660_FIXTURE_OR_SKIP(var, name)                                                               \
    std::string problem_##var;                                                                               \
    const std::filesystem::path var##Folder = ::ovl::test::iso9660FixtureFolder(problem_##var);              \
    if (!problem_##var.empty()) {                                                                            \
        for (const char* tool : {"xorriso", "genisoimage", "isoinfo", "7zz", "mkfs.fat"}) {                  \
            if (!::ovl::test::haveProgram(tool)) GTEST_SKIP() << "skipped: " << tool << " is not installed"; \
        }                                                                                                    \
        FAIL() << problem_##var;                                                                             \
    }                                                                                                        \
    std::vector<std::uint8_t> var = ::ovl::test::readFileBytes(var##Folder / (std::string(name) + ".img"))
