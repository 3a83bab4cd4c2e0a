/*
 * Covers the small building blocks that sources share: the list of unreadable regions, aligned
 * memory, the words for media kinds, and the drive record with its flash test. The tests are
 * independent of each other and need no device.
 */
#include "sources/block_source.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "base/tool_error.h"
#include "sources/aligned_buffer.h"
#include "sources/drive_info.h"

namespace ovl::sources {
namespace {

TEST(RecordBadRegion, MergesOnlyRangesThatTouchTheLastOne) {
    std::vector<BadRegion> regions;
    recordBadRegion(regions, 512, 512);
    // The first region covers 512 to 1023, so a range starting at 1024 touches its end and extends
    // it to 1024 bytes.
    recordBadRegion(regions, 1024, 512);  // adjacent: one region of two sectors
    ASSERT_EQ(regions.size(), 1u);
    EXPECT_EQ(regions[0].offset, 512u);
    EXPECT_EQ(regions[0].length, 1024u);
    recordBadRegion(regions, 2048, 512);  // a good sector in between: a second region
    ASSERT_EQ(regions.size(), 2u);
    EXPECT_EQ(regions[1].offset, 2048u);
    recordBadRegion(regions, 0, 512);  // never sorted: only the last region is looked at
    ASSERT_EQ(regions.size(), 3u);
    EXPECT_EQ(regions[2].offset, 0u);
}

TEST(AlignedAllocate, GivesAlignedWritableBuffersAndRefusesImpossibleOnes) {
    for (std::uint64_t alignment : {512u, 4096u, 65536u}) {
        // Size 0 must not throw, and its pointer is checked for alignment but never written
        // through.
        for (std::uint64_t size : {0u, 1u, 512u, 100000u}) {
            AlignedBuffer buffer(size, alignment);
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer.data()) % alignment, 0u);
            if (size > 0) {
                buffer.data()[0] = 1;
                // Writes to the last byte too, so a buffer that is too short can show up under a
                // memory checker; at size 1 this is the first byte again.
                buffer.data()[size - 1] = 2;
            }
        }
    }
    // Freeing null must do nothing, as with free().
    alignedFree(nullptr);
    try {
        // Rounding this size up to a multiple of 4096 would reach 2^64 and wrap to 0, so it must
        // end in an error and not in a tiny buffer.
        alignedAllocate(std::numeric_limits<std::uint64_t>::max() - 10, 4096);
        FAIL();
    } catch (const ToolError& e) {
        EXPECT_STREQ(e.what(), "aligned allocation failed");
    }
}

TEST(MediaKind, WordsAndTheirStrictReading) {
    const std::pair<MediaKind, const char*> words[] = {
        {MediaKind::unknown, "unknown"}, {MediaKind::rotational, "rotational"}, {MediaKind::solidState, "solid-state"},
        {MediaKind::optical, "optical"}, {MediaKind::floppy, "floppy"},
    };
    for (const auto& [kind, word] : words) {
        EXPECT_STREQ(mediaKindName(kind), word);
        EXPECT_EQ(parseMediaKind(word), kind);
    }
    // Numbers outside the enum must still get a word, on both sides of its range.
    EXPECT_STREQ(mediaKindName(static_cast<MediaKind>(7)), "unknown");
    EXPECT_STREQ(mediaKindName(static_cast<MediaKind>(-1)), "unknown");
    // Parsing is exact: a change of case, an empty text or a trailing space yields unknown and
    // does not throw.
    EXPECT_EQ(parseMediaKind("Solid-State"), MediaKind::unknown);
    EXPECT_EQ(parseMediaKind(""), MediaKind::unknown);
    EXPECT_EQ(parseMediaKind("rotational "), MediaKind::unknown);
}

TEST(DriveInfo, DefaultsAndValueSemantics) {
    DriveInfo info;
    EXPECT_EQ(info.number, -1);
    EXPECT_EQ(info.sectorSize, 512u);
    EXPECT_EQ(info.size, 0u);
    EXPECT_EQ(info.mediaKind, MediaKind::unknown);
    EXPECT_FALSE(info.removable || info.isSystem || info.unresponsive || info.systemUnknown);
    EXPECT_TRUE(info.model.empty() && info.bus.empty() && info.devicePath.empty());

    info.model = "disk";
    info.knownBadRegions.push_back({0, 512});
    DriveInfo moved = std::move(info);
    EXPECT_EQ(moved.model, "disk");
    EXPECT_EQ(moved.knownBadRegions.size(), 1u);
}

// Either sign is enough, so a rotational kind on an NVMe bus counts as flash. The bus is matched
// by exact case: "nvme" does not count.
TEST(DriveInfo, FlashMeansSolidStateOrAFlashBus) {
    struct Case {
        MediaKind kind;
        const char* bus;
        bool flash;
    } cases[] = {
        {MediaKind::solidState, "SATA", true}, {MediaKind::rotational, "NVMe", true},
        {MediaKind::unknown, "SD", true},      {MediaKind::unknown, "MMC", true},
        {MediaKind::rotational, "USB", false}, {MediaKind::unknown, "nvme", false},
        {MediaKind::unknown, "", false},       {MediaKind::optical, "SATA", false},
    };
    for (const auto& c : cases) {
        DriveInfo info;
        info.mediaKind = c.kind;
        info.bus = c.bus;
        EXPECT_EQ(info.isFlash(), c.flash) << c.bus;
        // The free function takes the kind as a plain number and must agree with the member.
        EXPECT_EQ(isFlashMedia(static_cast<std::int32_t>(c.kind), c.bus), c.flash);
    }
}

}  // namespace
}  // namespace ovl::sources
