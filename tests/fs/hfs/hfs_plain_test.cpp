// A plain HFS volume made by hformat and filled with hcopy: its Mac Roman name is listed with
// its high bytes escaped, its file reads back whole, and the boot blocks, master directory block
// and bitmap ahead of allocation block 0 are reported as allocated.
#include <gtest/gtest.h>

#include "core/byte_order.h"
#include "fs/hfs/hfs_reader.h"
#include "test_support/external_tools.h"
#include "test_support/memory_image_source.h"
#include "test_support/temp_dir.h"
#include "test_support/volume_walk.h"

namespace ovl::fs::hfs {
namespace {

TEST(HfsPlain, AnHformatVolumeIsReadWithItsAreaAheadOfTheBlocks) {
    if (!test::haveProgram("hformat") || !test::haveProgram("hcopy")) GTEST_SKIP() << "hfsutils is not installed";
    test::TempDir dir;
    const std::string volume = (dir.path() / "plain.img").string();
    const std::string content = "caf\xE9 in Mac Roman\n";
    test::writeWholeFile(dir.path() / "note", std::vector<unsigned char>(content.begin(), content.end()));
    test::writeWholeFile(volume, std::vector<unsigned char>(800 * 1024));
    // hfsutils keep their current volume in $HOME.
    const std::string env = "HOME=" + test::shellQuote(dir.path().string()) + " ";
    ASSERT_TRUE(test::runShell(env + "hformat -l Plain " + test::shellQuote(volume) + " >/dev/null && " + env +
                               "hcopy -r " + test::shellQuote((dir.path() / "note").string()) + " ':Caf\x8E' && " +
                               env + "humount"));
    const std::vector<unsigned char> raw = test::readFileBytes(volume);
    test::MemoryImageSource image(std::vector<std::uint8_t>(raw.begin(), raw.end()));
    EXPECT_EQ(probeHfs(fs::VolumeSource(image, 0, raw.size(), kOutsideVolume)), "HFS");
    HfsReader reader(image, {1, 0, raw.size(), "HFS"});
    EXPECT_EQ(reader.filesystemName(), "HFS");
    const std::vector<fs::ImageFile> root = reader.list(reader.resolve(""));
    ASSERT_EQ(root.size(), 1u);
    EXPECT_EQ(root[0].path, "Caf%8E");
    const std::vector<std::uint8_t> bytes = test::layoutBytes(image, reader.layout(root[0]));
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), content);
    const std::uint64_t areaStart = std::uint64_t{core::loadBe16(&raw[1024 + 28])} * 512;
    ASSERT_GT(areaStart, 1024u + 512u);
    const std::vector<sources::BadRegion> ranges = reader.allocatedRanges();
    ASSERT_FALSE(ranges.empty());
    EXPECT_EQ(ranges.front().offset, 0u);
    EXPECT_GE(ranges.front().length, areaStart);
}

}  // namespace
}  // namespace ovl::fs::hfs
