// The Btrfs volumes that tools/make_btrfs_fixtures.py makes with mkfs.btrfs (and, as root,
// through a kernel mount), with what btrfs restore or the read-only mount shows in them.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "test_support/external_tools.h"
#include "test_support/volume_walk.h"

namespace ovl::test {

inline const std::filesystem::path& btrfsFixtureFolder(std::string& problem) {
    static std::string failure;
    static const std::filesystem::path folder = cachedFixtureFolder("make_btrfs_fixtures.py", failure);
    problem = failure;
    return folder;
}

}  // namespace ovl::test

// The bytes of fixture image `name` (without ".img") into `var` and the fixture folder into
// `var##Folder`; skips the test when the tools that make the fixtures are missing, or when the
// image is the kernel-mounted one and it could not be made here.
#define OVL_BTRFS_FIXTURE_OR_SKIP(var, name)                                                                 \
    std::string problem_##var;                                                                               \
    const std::filesystem::path var##Folder = ::ovl::test::btrfsFixtureFolder(problem_##var);                \
    if (!problem_##var.empty()) {                                                                            \
        if (problem_##var.rfind("skipped:", 0) == 0) GTEST_SKIP() << problem_##var;                          \
        for (const char* tool : {"mkfs.btrfs", "btrfs"}) {                                                   \
            if (!::ovl::test::haveProgram(tool)) GTEST_SKIP() << "skipped: " << tool << " is not installed"; \
        }                                                                                                    \
        FAIL() << problem_##var;                                                                             \
    }                                                                                                        \
    if (std::filesystem::exists(var##Folder / (std::string(name) + ".skip"))) {                              \
        GTEST_SKIP() << ::ovl::test::readLines(var##Folder / (std::string(name) + ".skip")).at(0);           \
    }                                                                                                        \
    std::vector<std::uint8_t> var = ::ovl::test::readFileBytes(var##Folder / (std::string(name) + ".img"))
