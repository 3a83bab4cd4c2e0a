/*
 * Checks name decoding, timestamp conversion and descriptor tag checking on byte arrays built in
 * memory, with no disc image involved. Names and tags report bad input by throwing, so those tests
 * compare exact messages, while a bad timestamp converts to zero. Tables of cases drive the name
 * and time tests; the tag test seals one good descriptor and damages a fresh copy of it for most
 * of its errors.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/tool_error.h"
#include "fs/udf/udf_names.h"
#include "fs/udf/udf_tag.h"
#include "fs/udf/udf_timestamp.h"
#include "test_support/error_text.h"
#include "udf_test_volume.h"

namespace ovl::fs::udf {
namespace {

std::vector<std::uint8_t> bytesOf(std::initializer_list<int> values) {
    std::vector<std::uint8_t> out;
    for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
    return out;
}

// Puts the compression code 8 (one byte per character) before the text, so "a%b" becomes 8, 'a',
// '%', 'b'. Bytes are copied unconverted, which suits ASCII text only.
std::vector<std::uint8_t> narrow(const std::string& text) {
    std::vector<std::uint8_t> out{8};
    out.insert(out.end(), text.begin(), text.end());
    return out;
}

// The percent sign is itself escaped, so an escape cannot be confused with literal text. A
// reserved device name has its first letter escaped: 'n' is 0x6E, so "nul" gives "%6Eul". 16-bit
// codes are big-endian: 0x65 0xE5 is U+65E5.
TEST(UdfNames, DecodeBothFormsAndEscapeWhatCannotStandInAFileName) {
    const struct {
        std::vector<std::uint8_t> identifier;
        std::string name;
    } cases[] = {
        {narrow("report.txt"), "report.txt"},
        {narrow("report."), "report%2E"},
        {narrow("trailing "), "trailing%20"},
        {narrow("a%b"), "a%25b"},
        {narrow("a/b:c"), "a%2Fb%3Ac"},
        {narrow("nul"), "%6Eul"},
        {bytesOf({8, 'x', 0x7F, 0x01}), "x%7F%01"},
        {bytesOf({254, 0xE9, 't', 0xE9}), "\xC3\xA9t\xC3\xA9"},  // 8-bit codes are Latin-1 code points
        {bytesOf({16, 0x65, 0xE5, 0x67, 0x2C}), "\xE6\x97\xA5\xE6\x9C\xAC"},
        {bytesOf({255, 0xD8, 0x3D, 0xDE, 0x00}), "\xF0\x9F\x98\x80"},  // a surrogate pair
    };
    for (const auto& c : cases) EXPECT_EQ(decodeUdfName(c.identifier), c.name) << c.name;
}

// An empty identifier lacks even the compression code, while a lone 8 has the code but no
// characters, hence two messages. The 0xD8 0x3D rows hold a high surrogate with nothing, or no low
// surrogate, after it; 0xDE 0x00 is a low surrogate on its own.
TEST(UdfNames, RefuseMalformedIdentifiers) {
    const struct {
        std::vector<std::uint8_t> identifier;
        std::string error;
    } cases[] = {
        {{}, "UDF file identifier without a name"},
        {bytesOf({16, 0, 'a', 0}), "odd UDF UCS-2 name length"},
        {bytesOf({16, 0xD8, 0x3D}), "truncated UDF Unicode name"},
        {bytesOf({16, 0xD8, 0x3D, 0, 'a'}), "invalid UDF Unicode name"},
        {bytesOf({16, 0xDE, 0x00}), "invalid UDF Unicode name"},
        {bytesOf({9, 'a'}), "unknown UDF name compression"},
        {bytesOf({8}), "unrepresentable UDF filename"},
    };
    for (const auto& c : cases) EXPECT_EQ(test::errorOf([&] { decodeUdfName(c.identifier); }), c.error) << c.error;
}

// Lays out the 12-byte little-endian timestamp and leaves its last three bytes zero. Fields are
// not range-checked, so that callers can pass month 13 or hour 24.
std::vector<std::uint8_t> stamp(std::uint16_t typeAndZone, int year, int month, int day, int hour, int minute,
                                int second) {
    std::vector<std::uint8_t> t(12, 0);
    core::storeLe16(t.data(), typeAndZone);
    core::storeLe16(t.data() + 2, static_cast<std::uint16_t>(year));
    t[4] = static_cast<std::uint8_t>(month);
    t[5] = static_cast<std::uint8_t>(day);
    t[6] = static_cast<std::uint8_t>(hour);
    t[7] = static_cast<std::uint8_t>(minute);
    t[8] = static_cast<std::uint8_t>(second);
    return t;
}

// The top four bits of the first word are the type, the low twelve a signed offset in minutes:
// 0xFC4 is 4036 - 4096 = -60. The offset is subtracted to reach UTC, so noon at +60 is 3600
// seconds earlier. An excess day carries over, 31 February 2021 becoming 3 March, but a bad month
// or hour gives 0.
TEST(UdfTimestamps, ConvertValidTimesAndZoneOffsetsAndGiveZeroForInvalidOnes) {
    const struct {
        std::vector<std::uint8_t> timestamp;
        std::int64_t unix;
    } cases[] = {
        {stamp(0x0000, 1970, 1, 1, 0, 0, 0), 0},
        {stamp(0x0000, 2020, 6, 15, 12, 0, 0), 1592222400},
        {stamp(0x1000 | 60, 2020, 6, 15, 12, 0, 0), 1592222400 - 3600},     // zone +60 minutes
        {stamp(0x1000 | 0xFC4, 2020, 6, 15, 12, 0, 0), 1592222400 + 3600},  // zone -60 minutes
        {stamp(0x1000 | 0x801, 2020, 6, 15, 12, 0, 0), 1592222400},         // -2047: no zone
        {stamp(0x0000, 1969, 12, 31, 23, 59, 59), -1},
        {stamp(0x0000, 2021, 2, 31, 0, 0, 0), 1614729600},  // 31 February runs into March
        {stamp(0x3000, 2020, 6, 15, 12, 0, 0), 0},
        {stamp(0x0000, 2020, 13, 1, 0, 0, 0), 0},
        {stamp(0x0000, 0, 1, 1, 0, 0, 0), 0},
        {stamp(0x0000, 2020, 1, 1, 24, 0, 0), 0},
    };
    for (const auto& c : cases) EXPECT_EQ(udfTimestampToUnix(c.timestamp.data()), c.unix);
}

TEST(UdfTags, AreCheckedInOrderAndNameTheDescriptor) {
    std::vector<std::uint8_t> good(64, 0);
    // A nonzero byte in the body, so that clearing it further down really changes the CRC.
    good[20] = 0x5A;
    test::UdfTestVolume::seal(good.data(), 258, 77, 48);
    EXPECT_EQ(checkUdfTag(good, 77, "allocation extent descriptor"), 258);
    const auto damaged = [&](auto change) {
        std::vector<std::uint8_t> d = good;
        change(d);
        return test::errorOf([&] { checkUdfTag(d, 77, "file entry"); });
    };
    EXPECT_EQ(test::errorOf([&] { checkUdfTag(std::span(good).first(15), 77, "anchor"); }), "short UDF anchor");
    EXPECT_EQ(damaged([](auto& d) { d[4] ^= 1; }), "UDF file entry tag checksum mismatch");
    // Byte 4 is the sum of the tag's other bytes. It is raised along with the changed byte, or the
    // checksum test would answer before the version test.
    EXPECT_EQ(damaged([](auto& d) { d[2] = 4, d[4] = static_cast<std::uint8_t>(d[4] + 1); }),
              "unknown UDF file entry descriptor version");
    // The CRC length goes from 48 to 49; with the 16-byte tag that makes 65, one more than the 64
    // bytes given.
    EXPECT_EQ(damaged([](auto& d) { d[10] = 49, d[4] = static_cast<std::uint8_t>(d[4] + 1); }),
              "UDF file entry CRC length exceeds the descriptor");
    // Byte 20 lies after the tag, so the tag checksum still holds and only the CRC fails.
    EXPECT_EQ(damaged([](auto& d) { d[20] = 0; }), "UDF file entry CRC mismatch");
    EXPECT_EQ(test::errorOf([&] { checkUdfTag(good, 78, "file entry"); }), "UDF file entry tag location mismatch");
}

}  // namespace
}  // namespace ovl::fs::udf
