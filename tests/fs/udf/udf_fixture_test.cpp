/*
 * Opens disc images made by outside tools and checks that the UDF reader agrees with what other
 * programs report about the same images. Each test first obtains the fixture folder and is skipped
 * where the images cannot be made. An image is then loaded whole into memory and given to a
 * reader, whose answers are compared with a saved listing or with saved udfinfo text. The last
 * test expects the opening itself to fail.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fs/udf/udf_reader.h"
#include "test_support/error_text.h"
#include "test_support/external_tools.h"
#include "test_support/memory_image_source.h"
#include "test_support/volume_walk.h"
#include "udf_fixtures.h"

namespace ovl::fs::udf {
namespace {

struct Opened {
    explicit Opened(const std::filesystem::path& path)
        : image(test::readFileBytes(path)), reader(image, {1, 0, image.size(), "UDF"}) {}
    // Declared before reader because members are initialised in declaration order and reader's
    // initialiser calls image.size().
    test::MemoryImageSource image;
    UdfReader reader;
};

// Gives the text after "key=" from the first line that starts with it, or an empty string when
// there is none. The "=" belongs to the match, so a longer key with the same beginning is passed
// over.
std::string udfinfoValue(const std::filesystem::path& path, const std::string& key) {
    for (const std::string& line : test::readLines(path)) {
        if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
    }
    return {};
}

TEST(UdfFixtures, BridgeDiscWalksAs7zzListsAndExtractsIt) {
    OVL_UDF_FIXTURES_OR_SKIP(folder);
    Opened volume(folder / "bridge.iso");
    EXPECT_EQ(probeUdf(fs::VolumeSource(volume.image, 0, volume.image.size(), kOutsideVolume)), "UDF");
    EXPECT_EQ(volume.reader.filesystemName(), "UDF 1.02");
    std::vector<std::string> lines;
    test::walkVolume(volume.reader, volume.image, volume.reader.resolve(""), lines);
    std::vector<std::string> expected = test::readLines(folder / "bridge.tree");
    // Both sides are sorted because the walk and the saved listing need not agree on order; a
    // missing or repeated line still shows.
    std::sort(lines.begin(), lines.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(lines, expected);
    const fs::ImageFile deep = volume.reader.resolve("deep/1/2/3/4/5/6/7/8/bottom.txt");
    EXPECT_EQ(deep.size, 9u);
    EXPECT_EQ(test::errorOf([&] { volume.reader.resolve("deep/1/X"); }),
              "UDF path not found; use the spelling returned by browse: deep/1/X");
    // genisoimage records no free-space information: allocation planning falls back to the sweep.
    EXPECT_EQ(test::errorOf([&] { volume.reader.allocatedRanges(); }),
              "UDF partition has neither a space bitmap nor an unallocated space table; using the full sweep");
}

// mkudffs volumes of every block size: the name of their revision, the anchor's block size, and
// the free blocks of their space bitmap (or unallocated space entry) as udfinfo counts them.
TEST(UdfFixtures, MkudffsVolumesOpenWithTheirBlockSizeAndFreeBlocks) {
    OVL_UDF_FIXTURES_OR_SKIP(folder);
    const struct {
        const char* name;
        std::uint32_t blockSize;
        const char* filesystem;
    } cases[] = {
        {"hd512", 512, "UDF 2.01"}, {"hd2048", 2048, "UDF 2.01"}, {"hd4096", 4096, "UDF 2.01"},
        {"table", 512, "UDF 2.01"}, {"cdrw", 2048, "UDF 2.01"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Opened volume(folder / (std::string(c.name) + ".img"));
        EXPECT_EQ(volume.reader.blockSize(), c.blockSize);
        EXPECT_EQ(volume.reader.filesystemName(), c.filesystem);
        EXPECT_TRUE(volume.reader.closed());
        EXPECT_TRUE(volume.reader.list(volume.reader.resolve("")).empty());
        const std::uint16_t partition = volume.reader.maps().front().partition;
        const std::vector<std::uint8_t>* bitmap = volume.reader.spaceBitmap(partition);
        // Must stop the test here, since the loop below dereferences the pointer.
        ASSERT_NE(bitmap, nullptr);
        std::uint64_t free = 0;
        // A set bit is a free block, so a byte of 0xF0 adds 4.
        for (std::uint8_t byte : *bitmap) free += static_cast<std::uint64_t>(__builtin_popcount(byte));
        // Compared as text: a missing freeblocks line gives an empty string, which equals no
        // number and fails the test.
        EXPECT_EQ(std::to_string(free), udfinfoValue(folder / (std::string(c.name) + ".udfinfo"), "freeblocks"));
        EXPECT_FALSE(volume.reader.allocatedRanges().empty());
    }
    Opened sparable(folder / "cdrw.img");
    EXPECT_EQ(sparable.reader.maps().front().kind, MapKind::sparable);
}

TEST(UdfFixtures, WriteOnceVolumesWithAVirtualAllocationTableAreRefused) {
    OVL_UDF_FIXTURES_OR_SKIP(folder);
    // Loaded outside the lambda, so the expected error can only come from the reader's
    // constructor. The probe still answers "UDF": recognising the volume and supporting it are
    // separate steps.
    test::MemoryImageSource image(test::readFileBytes(folder / "bdr.img"));
    EXPECT_EQ(probeUdf(fs::VolumeSource(image, 0, image.size(), kOutsideVolume)), "UDF");
    EXPECT_EQ(test::errorOf([&] {
                  UdfReader reader(image, {1, 0, image.size(), "UDF"});
              }),
              "UDF virtual partitions (write-once media) are not supported");
}

}  // namespace
}  // namespace ovl::fs::udf
