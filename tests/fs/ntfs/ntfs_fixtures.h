// The NTFS volumes that tools/make_ntfs_fixtures.py makes with mkntfs and fills through ntfs-3g,
// with what the mounted volume and sleuthkit show in them, and a way to edit their records.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fs/ntfs/ntfs_reader.h"
#include "test_support/external_tools.h"
#include "test_support/memory_image_source.h"
#include "test_support/volume_walk.h"

namespace ovl::test {

inline const char* const kNtfsFixtureTools[] = {"mkntfs", "ntfs-3g", "fusermount", "fls", "icat"};

// Why the fixtures cannot be made here ("skipped: ..."), or empty.
inline std::string ntfsFixtureSkipReason() {
    for (const char* tool : kNtfsFixtureTools) {
        if (!haveProgram(tool)) return std::string("skipped: ") + tool + " is not installed";
    }
    if (!std::filesystem::exists("/dev/fuse")) return "skipped: /dev/fuse is not available";
    if (::geteuid() != 0) return "skipped: filling NTFS volumes through ntfs-3g needs root for /dev/fuse";
    return {};
}

inline const std::filesystem::path& ntfsFixtureFolder(std::string& problem) {
    static std::string failure;
    static const std::filesystem::path folder = cachedFixtureFolder("make_ntfs_fixtures.py", failure);
    problem = failure;
    return folder;
}

// The byte offset in the volume of file record `number`, through the file table's runs.
inline std::uint64_t ntfsRecordOffset(const std::vector<std::uint8_t>& volume, std::uint64_t number) {
    MemoryImageSource image(volume);
    fs::ntfs::NtfsReader reader(image, {1, 0, volume.size(), "NTFS"});
    const std::uint64_t at = number * reader.geometry().recordSize;
    for (const fs::ntfs::NtfsRun& run : reader.fileTableStream().runs) {
        if (at >= run.fileOffset && at - run.fileOffset < run.length) return run.volumeOffset + at - run.fileOffset;
    }
    ADD_FAILURE() << "record " << number << " is not mapped";
    return 0;
}

}  // namespace ovl::test

// The bytes of fixture image `name` (without ".img") into `var` and the fixture folder into
// `var##Folder`; skips the test when the fixtures cannot be made on this machine.
#define OVL_NTFS_FIXTURE_OR_SKIP(var, name)                                                  \
    if (const std::string reason = ::ovl::test::ntfsFixtureSkipReason(); !reason.empty()) {  \
        GTEST_SKIP() << reason;                                                              \
    }                                                                                        \
    std::string problem_##var;                                                               \
    const std::filesystem::path var##Folder = ::ovl::test::ntfsFixtureFolder(problem_##var); \
    ASSERT_EQ(problem_##var, "");                                                            \
    std::vector<std::uint8_t> var = ::ovl::test::readFileBytes(var##Folder / (std::string(name) + ".img"))
