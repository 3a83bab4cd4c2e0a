/*
 * Tests the code that builds a fixed-disk VHD footer: the disk geometry, the field layout with its
 * checksum, and the conversion of Unix time. The last test joins it to the reader by appending a
 * footer to raw bytes and opening the file with Vhd, so that writer and reader have to agree on
 * the format.
 */
#include "sources/vhd_footer.h"

#include <gtest/gtest.h>

#include "core/byte_order.h"
#include "sources/vhd_container.h"
#include "test_support/temp_dir.h"
#include "test_support/zstd_chunks.h"

namespace ovl::sources {
namespace {

// One disk size in bytes with the cylinders, heads and sectors per track expected for it.
struct GeometryCase {
    std::uint64_t bytes;
    VhdGeometry expected;
};

TEST(VhdFooter, GeometryFollowsTheFormatsRule) {
    // For 64 MiB, 131072 sectors / 17 = 7710, which needs 8 heads to stay within 1024 cylinders,
    // and 7710 / 8 = 963. For 8 MiB one head would do, but 4 is the minimum: 963 / 4 = 240.
    // Divisions round down, so the geometry can cover slightly less than the disk.
    const GeometryCase cases[] = {
        {8ULL << 20, {240, 4, 17}},
        {64ULL << 20, {963, 8, 17}},
        {1ULL << 30, {2080, 16, 63}},
        {(267382800ULL + 1000) * 512, {65535, 16, 255}},  // beyond the largest geometry
        {127ULL << 30, {65278, 16, 255}},                 // past 65535 x 16 x 63 sectors
        {0, {0, 4, 17}},
    };
    for (const GeometryCase& c : cases) {
        EXPECT_EQ(vhdGeometry(c.bytes), c.expected) << c.bytes;
    }
}

TEST(VhdFooter, FixedDiskFooterFieldsAndChecksum) {
    // Sixteen different bytes, so a wrong order or position shows up.
    const std::array<std::uint8_t, 16> id{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const auto footer = fixedVhdFooter(64ULL << 20, 0x12345678, id);
    const std::uint8_t* p = footer.data();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p), 8), "conectix");
    EXPECT_EQ(core::loadBe32(p + 8), 2u);
    EXPECT_EQ(core::loadBe32(p + 12), 0x00010000u);
    EXPECT_EQ(core::loadBe64(p + 16), ~std::uint64_t{0});
    EXPECT_EQ(core::loadBe32(p + 24), 0x12345678u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p + 28), 4), "ostv");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p + 36), 4), "Wi2k");
    EXPECT_EQ(core::loadBe64(p + 40), 64ULL << 20);
    EXPECT_EQ(core::loadBe64(p + 48), 64ULL << 20);
    // The same geometry as in the 64 MiB case above.
    EXPECT_EQ(core::loadBe16(p + 56), 963);
    EXPECT_EQ(p[58], 8);
    EXPECT_EQ(p[59], 17);
    EXPECT_EQ(core::loadBe32(p + 60), 2u);
    EXPECT_TRUE(std::equal(id.begin(), id.end(), p + 68));
    EXPECT_TRUE(std::all_of(p + 84, p + 512, [](std::uint8_t b) { return b == 0; }));
    std::uint32_t sum = 0;
    // The checksum is the complement of the byte sum, taken without its own four bytes at 64 to
    // 67.
    for (std::size_t i = 0; i < footer.size(); ++i) {
        if (i < 64 || i >= 68) sum += footer[i];
    }
    EXPECT_EQ(core::loadBe32(p + 64), ~sum);
}

TEST(VhdFooter, TimestampCountsFrom2000AndNeverGoesNegative) {
    // 946684800 is the Unix time of 1 January 2000, UTC. Earlier times give 0 instead of wrapping
    // round to a huge unsigned value.
    EXPECT_EQ(vhdTimestamp(946684800), 0u);
    EXPECT_EQ(vhdTimestamp(946684800 + 86400), 86400u);
    EXPECT_EQ(vhdTimestamp(0), 0u);
}

// The image reader takes a raw image with this footer appended for the fixed disk it is.
TEST(VhdFooter, ImageWithFooterOpensAsFixedDisk) {
    test::TempDir dir;
    const std::vector<std::uint8_t> raw = test::sampleRawBytes(1 << 20, 3);
    std::vector<std::uint8_t> file = raw;
    const auto footer = fixedVhdFooter(raw.size(), 1000, {});
    file.insert(file.end(), footer.begin(), footer.end());
    test::writeBytes(dir.path() / "disk.vhd", file);

    Vhd vhd(dir.path() / "disk.vhd");
    EXPECT_EQ(vhd.formatName(), "vhd-fixed");
    // This has to hold before reading, since the buffer is sized from raw.
    ASSERT_EQ(vhd.size(), raw.size());
    std::vector<std::uint8_t> back(raw.size());
    vhd.readPayload(0, back.data(), back.size());
    EXPECT_EQ(back, raw);
}

}  // namespace
}  // namespace ovl::sources
