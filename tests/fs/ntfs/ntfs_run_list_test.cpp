// Decoding non-resident attributes into runs, and the name decoder: attributes built byte by
// byte so that each rule of the mapping pairs shows on its own.
#include <gtest/gtest.h>

#include "core/byte_order.h"
#include "fs/ntfs/ntfs_file_record.h"
#include "fs/ntfs/ntfs_name.h"
#include "fs/ntfs/ntfs_run_list.h"
#include "test_support/error_text.h"

namespace ovl::fs::ntfs {
namespace {

using test::errorOf;

// Every byte offset expected below is a cluster number times this size.
constexpr std::uint64_t kCluster = 4096;
// The volume's length in clusters: 0 to 999 are valid addresses, and 1000 (0x3E8) is the first one
// outside.
constexpr std::uint64_t kClusters = 1000;

// A non-resident unnamed data attribute with the given mapping pairs (a 0 byte is not added).
NtfsAttribute nonResident(std::vector<std::uint8_t> pairs, std::uint64_t highestVcn, std::uint64_t dataSize,
                          std::uint16_t flags = 0) {
    // The header of a non-resident attribute, zeroed. Fields not set below stay 0, among them the
    // lowest cluster number at byte 16, so the stream starts at its own cluster 0.
    std::vector<std::uint8_t> bytes(64);
    core::storeLe32(&bytes[0], kAttributeData);
    bytes[8] = 1;
    core::storeLe16(&bytes[12], flags);
    core::storeLe64(&bytes[24], highestVcn);
    // The mapping pairs start right behind the 64-byte header.
    core::storeLe16(&bytes[32], 64);
    // Allocated size. With all ones as the highest cluster the sum wraps to 0, which gives the
    // empty stream its allocated size of 0.
    core::storeLe64(&bytes[40], (highestVcn + 1) * kCluster);
    // Data size, then initialized size. They are equal here, and a test that needs them to differ
    // patches the bytes afterwards.
    core::storeLe64(&bytes[48], dataSize);
    core::storeLe64(&bytes[56], dataSize);
    bytes.insert(bytes.end(), pairs.begin(), pairs.end());
    while (bytes.size() % 8 != 0) bytes.push_back(0);
    // Stored last because the length includes the padding to 8 bytes. That padding is zeros, so
    // pairs without an end byte still get one unless they fill the attribute exactly.
    core::storeLe32(&bytes[4], static_cast<std::uint32_t>(bytes.size()));
    return {kAttributeData, false, bytes};
}

// Fresh budgets for each call, so no case is affected by what an earlier one used.
NtfsStream decode(const NtfsAttribute& attribute) {
    NtfsBudgets budgets;
    return decodeRunList(attribute, kCluster, kClusters, budgets);
}

TEST(NtfsRunList, RunsFollowEachOtherWithOffsetsRelativeToThePreviousRun) {
    // 2 clusters at 100, a 3-cluster hole, 1 cluster at 100 - 40 = 60 (a negative offset).
    const NtfsStream stream =
        decode(nonResident({0x11, 2, 100, 0x01, 3, 0x11, 1, 0xD8, 0}, 5, 6 * kCluster, kSparseAttribute));
    // In a pair's first byte the low half counts the length bytes and the high half the offset
    // bytes. 0x01 therefore has a length and no offset, which makes a hole.
    ASSERT_EQ(stream.runs.size(), 3u);
    EXPECT_EQ(
        (std::vector<std::uint64_t>{stream.runs[0].fileOffset, stream.runs[0].length, stream.runs[0].volumeOffset}),
        (std::vector<std::uint64_t>{0, 2 * kCluster, 100 * kCluster}));
    EXPECT_TRUE(stream.runs[1].sparse);
    EXPECT_EQ(stream.runs[1].fileOffset, 2 * kCluster);
    // The hole leaves the previous address alone: the offset 0xD8 (-40) is taken from 100, the
    // start of the last placed run.
    EXPECT_EQ(stream.runs[2].volumeOffset, 60 * kCluster);
    EXPECT_EQ(stream.runs[2].fileOffset, 5 * kCluster);

    // An 8-byte offset with its top bit set is negative too.
    const NtfsStream eight =
        decode(nonResident({0x11, 1, 50, 0x81, 1, 0xF6, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0}, 1, 2 * kCluster));
    // 0x81 announces one length byte and eight offset bytes. They hold -10, and 50 - 10 = 40.
    EXPECT_EQ(eight.runs[1].volumeOffset, 40 * kCluster);

    // All ones as the highest cluster, every size 0 and an immediate end: an empty stream.
    EXPECT_TRUE(decode(nonResident({0}, ~std::uint64_t{0}, 0)).runs.empty());
}

TEST(NtfsRunList, EachBrokenMappingHasItsOwnMessage) {
    // The limits in numbers: 0x03E7 is 999, so two clusters there end at 1001, and five from
    // 0x03E6 (998) end at 1003, both past 1000. 0xF0 is -16 counted from 0. 0x48 calls for twelve
    // more bytes, but only seven are left in the padded attribute. The eight 3-byte pairs make 64
    // + 24 = 88 bytes, a multiple of 8, so no padding supplies an end byte.
    const struct {
        const char* what;
        NtfsAttribute attribute;
        const char* error;
    } cases[] = {
        {"sparse run without the flag", nonResident({0x01, 2, 0}, 1, 2 * kCluster),
         "NTFS sparse run lacks sparse attribute flag"},
        {"fewer clusters than declared", nonResident({0x11, 1, 10, 0}, 1, kCluster), "incomplete NTFS run list"},
        {"no end byte",  // eight pairs fill the attribute to its end
         nonResident({0x11, 1, 1, 0x11, 1, 1, 0x11, 1, 1, 0x11, 1, 1, 0x11, 1, 1, 0x11, 1, 1, 0x11, 1, 1, 0x11, 1, 1},
                     7, kCluster),
         "incomplete NTFS run list"},
        {"data past the runs", nonResident({0x11, 1, 10, 0}, 0, 2 * kCluster), "incomplete NTFS run list"},
        {"run past the volume", nonResident({0x21, 2, 0xE7, 0x03, 0}, 1, kCluster), "NTFS run outside volume"},
        {"run overlapping the end", nonResident({0x21, 5, 0xE6, 0x03, 0}, 4, kCluster), "NTFS run outside volume"},
        {"negative below cluster 0", nonResident({0x11, 1, 0xF0, 0}, 0, kCluster), "negative NTFS cluster address"},
        {"offset past the volume", nonResident({0x41, 1, 0, 0, 0, 0x40, 0}, 0, kCluster),
         "NTFS cluster address overflow"},
        {"zero-length run", nonResident({0x11, 0, 10, 0}, 0, 0), "invalid NTFS run length"},
        {"length size 0", nonResident({0x10, 10, 0}, 0, 0), "invalid NTFS mapping pair"},
        {"pair cut short", nonResident({0x48, 1}, 0, kCluster), "invalid NTFS mapping pair"},
        {"empty stream with data", nonResident({0}, ~std::uint64_t{0}, 1), "inconsistent empty NTFS stream"},
        {"extent past the volume", nonResident({0x11, 1, 10, 0}, kClusters, kCluster),
         "NTFS stream extent exceeds reader limits"},
        {"compressed", nonResident({0x11, 1, 10, 0}, 0, kCluster, 0x0001),
         "compressed or encrypted NTFS stream is not supported"},
        {"encrypted", nonResident({0x11, 1, 10, 0}, 0, kCluster, 0x4000),
         "compressed or encrypted NTFS stream is not supported"},
    };
    // The whole message is compared, so a case that is refused by a different rule fails as well.
    for (const auto& c : cases) EXPECT_EQ(errorOf([&] { decode(c.attribute); }), c.error) << c.what;

    NtfsAttribute later = nonResident({0x11, 1, 10, 0}, 0, kCluster);
    core::storeLe64(&later.bytes[16], 1);  // starts at cluster 1: the rest lives in another record
    EXPECT_EQ(errorOf([&] { decode(later); }), "NTFS external or invalid stream extent");
    NtfsAttribute shrunk = nonResident({0x11, 1, 10, 0}, 0, kCluster);
    // 8192 initialized bytes against a data size of 4096.
    core::storeLe64(&shrunk.bytes[56], 2 * kCluster);  // initialized past the data size
    EXPECT_EQ(errorOf([&] { decode(shrunk); }), "invalid NTFS stream size");
}

TEST(NtfsName, DecodesSurrogatePairsAndRefusesUnpairedOnes) {
    // U+1F600 is two UTF-16 units and must become one four-byte UTF-8 sequence, not two separate
    // three-byte ones.
    EXPECT_EQ(decodeNtfsName(u"smile \U0001F600 \u00e9"), "smile \xF0\x9F\x98\x80 \xC3\xA9");
    for (const std::u16string& bad : {std::u16string(u"a\xD800"),
                                      std::u16string(u"\xD800"
                                                     u"b"),
                                      std::u16string(u"\xDC00")}) {
        // The three names have a high surrogate at the end, a high one before an ordinary letter,
        // and a low one alone. The second literal is split because "b" would otherwise be read as
        // one more hex digit.
        EXPECT_EQ(errorOf([&] { decodeNtfsName(bad); }), "invalid NTFS Unicode name");
    }
}

}  // namespace
}  // namespace ovl::fs::ntfs
