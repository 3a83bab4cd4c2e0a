/*
 * Feeds raw ATA SMART pages and an NVMe health log to two parsers and checks the fields they
 * decode. A HealthSnapshot carries both sides: a test first copies the raw bytes into its page
 * array, then calls the parser on the same object, then reads the results from it. Without that
 * copy first, the parser would have no test bytes to decode.
 */
#include "sources/drive_health_snapshot.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "test_support/scripted_health_device.h"

namespace ovl::sources {
namespace {

HealthSnapshot withPage(const std::vector<std::uint8_t>& page) {
    HealthSnapshot s;
    // The copy does not check sizes, so the page must not be longer than ataSmartData.
    std::copy(page.begin(), page.end(), s.ataSmartData.begin());
    s.ataSmartDataPresent = true;
    s.smartAttributes.resize(3);  // stale entries must go
    return s;
}

TEST(SmartAttributes, DecodesUsedSlotsInOrderAndSkipsEmptyAndInvalidIds) {
    auto s = withPage(test::smartPage(0x0010, {{0, 5, 0x0033, 100, 99, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06}},
                                               {1, 0, 0x0032, 1, 1, {9, 9, 9, 9, 9, 9}},    // unused slot
                                               {2, 255, 0x0032, 1, 1, {9, 9, 9, 9, 9, 9}},  // invalid id
                                               {3, 194, 0x0022, 64, 40, {0x24, 0, 0x0F, 0, 0x2D, 0}},
                                               {29, 9, 0xFFFF, 255, 0, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}}}));
    parseSmartAttributes(s);
    EXPECT_EQ(s.ataSmartRevision, 0x0010);
    ASSERT_EQ(s.smartAttributes.size(), 3u);
    const auto& a = s.smartAttributes[0];
    EXPECT_EQ(a.id, 5);
    EXPECT_EQ(a.flags, 0x0033);
    EXPECT_EQ(a.current, 100);
    EXPECT_EQ(a.worst, 99);
    EXPECT_EQ(a.rawBytes, (std::array<std::uint8_t, 6>{1, 2, 3, 4, 5, 6}));
    // The first raw byte is the least significant: 01 02 03 04 05 06 reads as 0x060504030201.
    EXPECT_EQ(a.rawValue, 0x060504030201ULL);
    EXPECT_EQ(s.smartAttributes[1].id, 194);
    EXPECT_EQ(s.smartAttributes[1].rawValue, 0x2D000F0024ULL);
    EXPECT_EQ(s.smartAttributes[2].id, 9);
    EXPECT_EQ(s.smartAttributes[2].flags, 0xFFFF);
    EXPECT_EQ(s.smartAttributes[2].rawValue, 0xFFFFFFFFFFFFULL);  // 48 bits, the reserved byte ignored
}

TEST(SmartAttributes, RevisionZeroOrAllOnesMeansNoTableButKeepsThePage) {
    for (const std::uint16_t revision : {std::uint16_t{0}, std::uint16_t{0xFFFF}}) {
        auto s = withPage(test::smartPage(revision, {{0, 5, 0x33, 100, 100, {1, 0, 0, 0, 0, 0}}}));
        parseSmartAttributes(s);
        EXPECT_EQ(s.ataSmartRevision, revision);
        EXPECT_TRUE(s.smartAttributes.empty());
        EXPECT_TRUE(s.ataSmartDataPresent);
        // Byte 2 is the id of slot 0, right after the 16-bit revision, so the raw page is kept
        // although nothing was decoded from it.
        EXPECT_EQ(s.ataSmartData[2], 5);
    }
}

TEST(SmartAttributes, NeverDecodesMoreThanThirtySlots) {
    // Every byte 0x01: 30 slots of id 1, and the bytes past the table would look like more.
    std::vector<std::uint8_t> page(512, 0x01);
    auto s = withPage(page);
    parseSmartAttributes(s);
    // 0x0101 is neither 0 nor 0xFFFF, so the table is decoded: 30 slots of 12 bytes after the two
    // revision bytes end at byte 362 of 512.
    EXPECT_EQ(s.ataSmartRevision, 0x0101);
    EXPECT_EQ(s.smartAttributes.size(), 30u);
}

TEST(NvmeHealthLog, DecodesTheStandardFieldsAtTheirOffsets) {
    HealthSnapshot s;
    const auto log = test::nvmeHealthLogFixture();
    std::copy(log.begin(), log.end(), s.nvmeHealthLog.begin());
    parseNvmeHealthLog(s);
    EXPECT_EQ(s.nvmeCriticalWarning, 0x04);
    EXPECT_EQ(s.nvmeCompositeTemperatureKelvin, 314);
    EXPECT_EQ(s.nvmeAvailableSparePercent, 100);
    EXPECT_EQ(s.nvmeAvailableSpareThresholdPercent, 10);
    EXPECT_EQ(s.nvmePercentageUsed, 7);
    // Cuts the expected 16 bytes straight from the log, so a counter is compared as stored bytes,
    // with no conversion to a number.
    const auto counter = [&](std::size_t offset) {
        NvmeCounter c{};
        std::copy_n(log.begin() + static_cast<std::ptrdiff_t>(offset), 16, c.begin());
        return c;
    };
    EXPECT_EQ(s.nvmeDataUnitsRead, counter(32));
    EXPECT_EQ(s.nvmeDataUnitsWritten, counter(48));
    EXPECT_EQ(s.nvmePowerCycles, counter(112));
    EXPECT_EQ(s.nvmePowerOnHours, counter(128));
    EXPECT_EQ(s.nvmeUnsafeShutdowns, counter(144));
    EXPECT_EQ(s.nvmeMediaDataErrors, counter(160));
    EXPECT_EQ(s.nvmeErrorLogEntries, counter(176));
    // Index 0 is the byte at log offset 160; the literal 129 shows that the match above is not
    // just zeros on both sides.
    EXPECT_EQ(s.nvmeMediaDataErrors[0], 8 * 16 + 1);
}

}  // namespace
}  // namespace ovl::sources
