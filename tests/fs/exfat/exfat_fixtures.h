// The exFAT volumes that tools/make_exfat_fixtures.py makes with mkfs.exfat and fills through
// exfat-fuse, with what the mounted volume and sleuthkit show in them.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "test_support/external_tools.h"
#include "test_support/volume_walk.h"

namespace ovl::test {

inline const char* const kExfatFixtureTools[] = {"mkfs.exfat", "fsck.exfat", "mount.exfat-fuse",
                                                 "losetup",    "fls",        "istat"};

// Why the fixtures cannot be made here ("skipped: ..."), or empty.
inline std::string exfatFixtureSkipReason() {
    for (const char* tool : kExfatFixtureTools) {
        if (!haveProgram(tool)) return std::string("skipped: ") + tool + " is not installed";
    }
    if (::geteuid() != 0) return "skipped: filling exFAT volumes through exfat-fuse on a loop device needs root";
    if (!std::filesystem::exists("/dev/fuse")) return "skipped: /dev/fuse is not available";
    return {};
}

inline const std::filesystem::path& exfatFixtureFolder(std::string& problem) {
    static std::string failure;
    static const std::filesystem::path folder = cachedFixtureFolder("make_exfat_fixtures.py", failure);
    problem = failure;
    return folder;
}

}  // namespace ovl::test

// The bytes of fixture image `name` (without ".img") into `var` and the fixture folder into
// `var##Folder`; skips the test when the fixtures cannot be made on this machine.
#define OVL_EXFAT_FIXTURE_OR_SKIP(var, name)                                                  \
    if (const std::string reason = ::ovl::test::exfatFixtureSkipReason(); !reason.empty()) {  \
        GTEST_SKIP() << reason;                                                               \
    }                                                                                         \
    std::string problem_##var;                                                                \
    const std::filesystem::path var##Folder = ::ovl::test::exfatFixtureFolder(problem_##var); \
    ASSERT_EQ(problem_##var, "");                                                             \
    std::vector<std::uint8_t> var = ::ovl::test::readFileBytes(var##Folder / (std::string(name) + ".img"))
