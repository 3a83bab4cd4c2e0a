// The disk images that tools/make_partition_fixtures.py makes with sgdisk, sfdisk, parted,
// mkfs.fat, mke2fs and cryptsetup, with the partitions those tools list for them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "test_support/external_tools.h"
#include "volumes/image_volume.h"

namespace ovl::test {

struct PartitionFixtures {
    std::filesystem::path folder;
    std::string problem;  // "skipped: ..." when python3 is missing, otherwise a failure
};

inline const PartitionFixtures& partitionFixtures() {
    static const PartitionFixtures fixtures = [] {
        PartitionFixtures f;
        f.folder = cachedFixtureFolder("make_partition_fixtures.py", f.problem);
        return f;
    }();
    return fixtures;
}

// (offset, length) in bytes of each data partition, from "<name>.volumes".
inline std::vector<std::pair<std::uint64_t, std::uint64_t>> listedPartitions(const std::filesystem::path& image) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> listed;
    std::ifstream in(std::filesystem::path(image).replace_extension(".volumes"));
    std::uint64_t offset = 0, length = 0;
    while (in >> offset >> length) listed.emplace_back(offset, length);
    return listed;
}

inline std::vector<std::pair<std::uint64_t, std::uint64_t>> placesOf(const std::vector<volumes::ImageVolume>& volumes) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> places;
    for (const volumes::ImageVolume& v : volumes) places.emplace_back(v.offset, v.length);
    return places;
}

}  // namespace ovl::test

// The bytes of fixture `name` into `var`; skips the test when python3 or the fixture's tool is
// missing.
#define OVL_PARTITION_FIXTURE_OR_SKIP(var, name)                                                  \
    const auto& fixtures_##var = ::ovl::test::partitionFixtures();                                \
    if (fixtures_##var.problem.rfind("skipped:", 0) == 0) GTEST_SKIP() << fixtures_##var.problem; \
    ASSERT_TRUE(fixtures_##var.problem.empty()) << fixtures_##var.problem;                        \
    const std::filesystem::path var##Path = fixtures_##var.folder / (name);                       \
    if (!std::filesystem::exists(var##Path))                                                      \
        GTEST_SKIP() << "skipped: the tool that makes " << (name) << " is missing";               \
    std::vector<std::uint8_t> var = ::ovl::test::readFileBytes(var##Path)
