/*
 * Checks a source wrapper that shows known bad regions as zeros over an inner source, in
 * sequential and in positional reads. The expected text is a plain copy of the bytes with the same
 * regions zeroed, so the wrapper has to agree with it wherever its reads begin and end.
 */
#include "capture/rescue/masked_block_source.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include "sources/file_block_source.h"
#include "test_support/memory_block_source.h"
#include "test_support/temp_dir.h"

namespace ovl::capture {
namespace {

// Regions given out of order and overlapping; one crosses the boundary between two reads.
const std::vector<sources::BadRegion> kRegions = {{3000, 200}, {100, 50}, {120, 100}, {4090, 6}};

std::string masked(std::string bytes) {
    // Count and length are equal, so the size stays the same, and the overlap of 100-149 with
    // 120-219 is zeroed twice without harm.
    for (const sources::BadRegion& r : kRegions) bytes.replace(r.offset, r.length, r.length, '\0');
    return bytes;
}

TEST(MaskedBlockSource, SequentialAndPositionalReadsSeeZerosInTheRegionsOnly) {
    test::TempDir dir;
    const std::string bytes = test::patternBytes(4096 + 1000);
    std::ofstream(dir.path() / "disk.img", std::ios::binary) << bytes;
    MaskedBlockSource source(std::make_unique<sources::FileBlockSource>(dir.path() / "disk.img", 512, bytes.size()),
                             kRegions);
    const std::string expected = masked(bytes);

    std::string got;
    // A 3072-byte read splits region 3000-3199: 72 bytes end the first read and 128 start the
    // second.
    std::string block(3072, 'x');
    for (std::uint64_t n; (n = source.read(block.data(), block.size())) != 0;) got.append(block, 0, n);
    EXPECT_TRUE(got == expected);
    // Known beforehand, the regions are not what the source failed to read.
    EXPECT_TRUE(source.badRegions().empty());
    EXPECT_EQ(source.zeroFilledBytes(), 0u);
    EXPECT_EQ(source.position(), bytes.size());

    std::string sector(1024, 'x');
    const sources::ReadResult r = source.readAt(2560, sector.data(), sector.size(), 0);
    ASSERT_TRUE(r.ok);
    EXPECT_TRUE(sector == expected.substr(2560, 1024));
    source.seekTo(4096);
    EXPECT_EQ(source.read(block.data(), block.size()), 1000u);
    EXPECT_TRUE(block.substr(0, 1000) == expected.substr(4096));
}

TEST(MaskedBlockSource, AFailedPositionalReadIsPassedOnUntouched) {
    auto inner = std::make_unique<test::MemoryBlockSource>(test::patternBytes(2048));
    // Sector 0 holds region 100-149, so a mask laid on despite the failure would show among the x
    // bytes.
    inner->failingSectors = {0};
    MaskedBlockSource source(std::move(inner), kRegions);
    std::string buffer(512, 'x');
    const sources::ReadResult r = source.readAt(0, buffer.data(), buffer.size(), 0);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(buffer, std::string(512, 'x'));
}

}  // namespace
}  // namespace ovl::capture
