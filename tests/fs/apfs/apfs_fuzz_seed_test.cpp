// The APFS fuzz target's seeds are containers the program takes as they stand: the registry names
// each one APFS and the reader opens it and lists its volume, so that fuzzing starts inside the
// reader rather than at the probe's block count check.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "fs/filesystem_registry.h"
#include "test_support/memory_image_source.h"

namespace ovl::fs::apfs {
namespace {

TEST(ApfsFuzzSeeds, EachIsAContainerTheRegistryNamesAndTheReaderOpens) {
    const std::filesystem::path corpus = std::filesystem::path(OVL_SOURCE_DIR) / "fuzz/corpus/apfs_reader_fuzz";
    std::size_t seeds = 0;
    for (const auto& seed : std::filesystem::directory_iterator(corpus)) {
        SCOPED_TRACE(seed.path().filename().string());
        std::ifstream in(seed.path(), std::ios::binary);
        test::MemoryImageSource image(std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {}));
        EXPECT_EQ(identifyVolumeFilesystem(image, 0, image.size()), "APFS");
        const std::unique_ptr<FilesystemReader> reader = openVolumeReader(image, {1, 0, image.size(), "APFS"});
        EXPECT_FALSE(reader->list(reader->resolve("")).empty());
        EXPECT_FALSE(reader->allocatedRanges().empty());
        ++seeds;
    }
    EXPECT_EQ(seeds, 2u);
}

}  // namespace
}  // namespace ovl::fs::apfs
