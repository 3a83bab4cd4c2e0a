/*
 * Checks how file layouts are put together from segments, and how unreadable image bytes turn into
 * gaps and a state. Small builders make the segments, the append functions join them, and the
 * result is reduced to a comparable form so that whole lists can be checked at once. For the
 * state, the gaps of each segment are added to a layout first and the state is settled afterwards
 * from those gaps and the file's size. A reader with the barest overrides then shows what the
 * FilesystemReader base supplies by itself.
 */
#include "fs/file_layout.h"

#include <gtest/gtest.h>

#include "fs/filesystem_reader.h"
#include "fs/layout_state.h"
#include "fs/segment_append.h"
#include "test_support/memory_image_source.h"

namespace ovl::fs {
namespace {

using Regions = std::vector<sources::BadRegion>;

// Leaves the sparse and missing flags at their defaults, which the expected values below show to
// be false. The image offset comes before the file offset, and swapping the two would compile
// without a warning.
LayoutSegment plain(std::uint64_t image, std::uint64_t file, std::uint64_t length) {
    LayoutSegment s;
    s.imageOffset = image;
    s.fileOffset = file;
    s.length = length;
    return s;
}

LayoutSegment hole(std::uint64_t image, std::uint64_t file, std::uint64_t length, bool sparse, bool missing) {
    LayoutSegment s = plain(image, file, length);
    s.sparse = sparse;
    s.missing = missing;
    return s;
}

// Holds the five fields under test, with a defaulted comparison so that vectors of it can be
// compared directly.
struct Placed {
    std::uint64_t image, file, length;
    bool sparse, missing;
    friend bool operator==(const Placed&, const Placed&) = default;
};

std::vector<Placed> placed(const std::vector<LayoutSegment>& segments) {
    std::vector<Placed> out;
    for (const auto& s : segments) out.push_back({s.imageOffset, s.fileOffset, s.length, s.sparse, s.missing});
    return out;
}

TEST(SegmentAppendTest, MergesOnlyPiecesThatContinueTheLastOne) {
    struct Case {
        const char* what;
        LayoutSegment second;
        std::vector<Placed> expected;
    };
    // Ends at image offset 1100 and file offset 100, so a second piece has to start at exactly
    // both, and be of the same kind, to be merged.
    const LayoutSegment first = plain(1000, 0, 100);
    const Case cases[] = {
        {"continues in file and image", plain(1100, 100, 50), {{1000, 0, 150, false, false}}},
        {"jumps in the image", plain(5000, 100, 50), {{1000, 0, 100, false, false}, {5000, 100, 50, false, false}}},
        {"jumps in the file", plain(1100, 101, 50), {{1000, 0, 100, false, false}, {1100, 101, 50, false, false}}},
        {"different kind",
         hole(1100, 100, 50, true, false),
         {{1000, 0, 100, false, false}, {1100, 100, 50, true, false}}},
    };
    for (const Case& c : cases) {
        std::vector<LayoutSegment> segments{first};
        appendSegment(segments, c.second);
        EXPECT_EQ(placed(segments), c.expected) << c.what;
    }

    // Holes and missing runs merge whatever their image offsets say, but not with each other.
    std::vector<LayoutSegment> holes{hole(0, 0, 10, true, false)};
    // The image offset 777 is ignored and the merged hole keeps the 0 of the first piece. The
    // lengths add up to 10 + 5 = 15, and the two missing pieces that follow to 5 + 5 = 10 at file
    // offset 15.
    appendSegment(holes, hole(777, 10, 5, true, false));
    appendSegment(holes, hole(0, 15, 5, false, true));
    appendSegment(holes, hole(3, 20, 5, false, true));
    EXPECT_EQ(placed(holes), (std::vector<Placed>{{0, 0, 15, true, false}, {0, 15, 10, false, true}}));
}

TEST(SegmentAppendTest, OnlyTheNonEmptyFormDropsZeroLengthPieces) {
    std::vector<LayoutSegment> kept{plain(0, 0, 10)};
    // The empty piece jumps in the image, so it is not merged and stays as a segment of length 0.
    appendSegment(kept, plain(500, 10, 0));
    EXPECT_EQ(kept.size(), 2u);
    std::vector<LayoutSegment> dropped{plain(0, 0, 10)};
    appendNonEmptySegment(dropped, plain(500, 10, 0));
    // Continues the first piece at image and file offset 10. Had the empty piece at 500 been kept,
    // this one would no longer follow the last segment and could not merge into the 14 bytes.
    appendNonEmptySegment(dropped, plain(10, 10, 4));
    EXPECT_EQ(placed(dropped), (std::vector<Placed>{{0, 0, 14, false, false}}));
}

TEST(LayoutStateTest, GapsOfUnreadableImageBytesDecideTheState) {
    // The image cannot be read at 100 to 109 and at 1000 to 1099.
    test::MemoryImageSource image(std::vector<std::uint8_t>(4096), {{100, 10}, {1000, 100}});
    FileLayout layout;
    // Image bytes 0 to 104 touch the first bad region in 5 bytes. Gaps are counted in file
    // offsets, which here equal the image offsets: {100, 5}.
    addSegmentGaps(image, plain(0, 0, 105), layout);
    // Image bytes 1050 to 1149 share 50 bytes with the second region, and these are file bytes 105
    // to 154. The two gaps touch at 105 and are still kept apart.
    addSegmentGaps(image, plain(1050, 105, 100), layout);
    EXPECT_EQ(layout.gaps, (Regions{{100, 5}, {105, 50}}));

    struct Case {
        Regions gaps;
        std::uint64_t size;
        const char* state;
    };
    // The gap lengths are added up and compared with the size: 4 + 4 = 8 of 10 bytes is partial, 4
    // + 6 = 10 is missing. An empty file with a gap counts as partial, not as missing.
    const Case cases[] = {{{}, 10, "intact"},
                          {{{0, 4}, {6, 4}}, 10, "partial"},
                          {{{0, 4}, {4, 6}}, 10, "missing"},
                          {{{0, 1}}, 0, "partial"}};
    for (const Case& c : cases) {
        FileLayout l;
        l.gaps = c.gaps;
        settleLayoutState(l, c.size);
        EXPECT_EQ(l.state, c.state);
        EXPECT_EQ(l.detail, "");
    }
}

// Leaves resolve, namedStreams, browseNote and properties to the base class, so calls to them test
// the defaults.
class DirectoryOnlyReader final : public FilesystemReader {
public:
    ImageFile rootEntry() override {
        ImageFile root;
        root.directory = true;
        return root;
    }
    std::vector<ImageFile> list(const ImageFile&) override { return {}; }
    FileLayout layout(const ImageFile&) override { return {}; }
    std::vector<sources::BadRegion> allocatedRanges() override { return {}; }
    std::string filesystemName() override { return "test"; }
};

TEST(FilesystemReaderTest, DefaultsGiveNoStreamsNoNoteAndTheUnixTime) {
    DirectoryOnlyReader reader;
    ImageFile file;
    // A negative time, one second before the Unix epoch, has to keep its sign in the property's
    // text.
    file.modifiedUnix = -1;
    EXPECT_TRUE(reader.namedStreams(file).empty());
    EXPECT_EQ(reader.browseNote(), "");
    EXPECT_EQ(reader.properties(file), (EntryProperties{{"modified_unix_seconds", "-1"}}));
    const FileLayout dir = reader.layout(reader.resolve(""));
    // layout returns a default-made FileLayout here, so this fixes "intact" as the state a layout
    // starts with.
    EXPECT_EQ(dir.state, "intact");
    EXPECT_TRUE(dir.segments.empty());
    EXPECT_EQ(ImageFile{}.validLength, UINT64_MAX);
}

}  // namespace
}  // namespace ovl::fs
