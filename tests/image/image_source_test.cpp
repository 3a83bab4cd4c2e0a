/*
 * Puts an in-memory image through the rules for unreadable regions and bounded reads. Gaps handed
 * over at construction come back from it sorted and merged; the range query cuts that list to what
 * is asked, and a byte read that meets a gap is refused unless its last argument is true. Refusals
 * are compared by their exact text.
 */
#include "image/image_source.h"

#include <gtest/gtest.h>

#include "test_support/error_text.h"
#include "test_support/memory_block_source.h"
#include "test_support/memory_image_source.h"

namespace ovl::image {
namespace {

using test::errorOf;
using test::MemoryImageSource;
using Regions = std::vector<sources::BadRegion>;

std::vector<std::uint8_t> pattern(std::size_t size) {
    const std::string text = test::patternBytes(size);
    return {text.begin(), text.end()};
}

TEST(ImageSourceTest, GapsAreSortedMergedAndCheckedAgainstTheImage) {
    struct Case {
        Regions gaps;
        Regions expected;
    };
    // Gaps that overlap or touch become one: 10 to 15 and 12 to 22 give {10, 12}. Empty gaps
    // vanish, even one at 100, the very end of the image.
    const Case cases[] = {
        {{{10, 5}, {0, 0}, {12, 10}}, {{10, 12}}},
        {{{0, 10}, {10, 10}}, {{0, 20}}},
        {{{50, 5}, {10, 5}, {11, 2}}, {{10, 5}, {50, 5}}},
        {{{100, 0}, {90, 10}}, {{90, 10}}},
        {{}, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MemoryImageSource(std::vector<std::uint8_t>(100), c.gaps).unreadable(), c.expected);
    }
    // An empty gap may start at 100 but not at 101. For {1, UINT64_MAX} the sum of offset and
    // length wraps to 0, so a plain comparison of that sum with the size would let it through.
    for (const Regions& bad : {Regions{{95, 10}}, Regions{{101, 0}}, Regions{{1, UINT64_MAX}}}) {
        EXPECT_EQ(errorOf([&] { MemoryImageSource(std::vector<std::uint8_t>(100), bad); }),
                  "capture gap outside the image");
    }
}

TEST(ImageSourceTest, UnreadableRangesAreClippedToTheAskedRange) {
    MemoryImageSource image(std::vector<std::uint8_t>(100), {{0, 8}, {12, 2}, {20, 5}});
    // The range runs from 5 up to 15, so {0, 8} keeps only its last 3 bytes.
    EXPECT_EQ(image.unreadableRanges(5, 10), (Regions{{5, 3}, {12, 2}}));
    // Ends are exclusive: the first gap stops at 8 and the next starts at 12.
    EXPECT_EQ(image.unreadableRanges(8, 4), Regions{});
    EXPECT_EQ(image.unreadableRanges(0, 100), (Regions{{0, 8}, {12, 2}, {20, 5}}));
    EXPECT_EQ(image.unreadableRanges(22, 78), (Regions{{22, 3}}));
    EXPECT_EQ(image.unreadableRanges(3, 0), Regions{});
    EXPECT_EQ(image.readBytes(3, 0, false).size(), 0u);
    EXPECT_EQ(image.unreadableRanges(100, 0), Regions{});
    for (const auto& range : {std::pair<std::uint64_t, std::uint64_t>{99, 2}, {101, 0}, {1, UINT64_MAX}}) {
        EXPECT_EQ(errorOf([&] { image.unreadableRanges(range.first, range.second); }), "image read outside its bounds");
    }
}

TEST(ImageSourceTest, ReadBytesIsBoundedAndRefusesUnreadableMetadata) {
    const std::size_t size = kMaxImageRead + 64;
    const auto bytes = pattern(size);
    MemoryImageSource image(bytes, {{kMaxImageRead + 10, 4}});

    const auto whole = image.readBytes(0, kMaxImageRead, false);
    EXPECT_TRUE(std::equal(whole.begin(), whole.end(), bytes.begin()));
    // The image is 64 bytes longer than the limit, so this read fits the image and fails on its
    // length alone.
    EXPECT_EQ(errorOf([&] { image.readBytes(0, kMaxImageRead + 1, false); }), "invalid or oversized image read");
    EXPECT_EQ(errorOf([&] { image.readBytes(size - 3, 4, false); }), "invalid or oversized image read");
    EXPECT_EQ(errorOf([&] { image.readBytes(4, UINT64_MAX, true); }), "invalid or oversized image read");

    // Overlapping the unreadable range from either side, or lying inside it, is refused.
    for (const std::uint64_t offset : {kMaxImageRead + 7, kMaxImageRead + 13, kMaxImageRead + 11}) {
        // The gap covers bytes 10 to 13 past the limit: a read from 7 reaches its first byte, one
        // from 13 its last.
        EXPECT_EQ(errorOf([&] { image.readBytes(offset, 4, false); }),
                  "filesystem metadata overlaps unreadable source bytes")
            << offset;
    }
    EXPECT_EQ(image.readBytes(kMaxImageRead + 6, 4, false).size(), 4u);
    EXPECT_EQ(image.readBytes(kMaxImageRead + 14, 4, false).size(), 4u);
    const auto allowed = image.readBytes(kMaxImageRead + 8, 8, true);
    EXPECT_TRUE(std::equal(allowed.begin(), allowed.end(), bytes.begin() + kMaxImageRead + 8));

    // Empty reads succeed at the image's end and inside a gap, without reaching the underlying
    // reader.
    const std::uint64_t callsBefore = image.readCalls;
    EXPECT_TRUE(image.readBytes(size, 0, false).empty());
    EXPECT_TRUE(image.readBytes(kMaxImageRead + 11, 0, false).empty());
    EXPECT_EQ(image.readCalls, callsBefore);
}

}  // namespace
}  // namespace ovl::image
