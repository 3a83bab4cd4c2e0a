/*
 * Builds MBR, extended boot record and GPT images byte by byte in memory and compares the text
 * that the listing functions append to a report. The put helpers write on-disk fields into a byte
 * vector, mbrListing and gptListing run the code under test on it, and EbrDisk stands in for the
 * drive when a boot record lies outside the bytes already read. The expected strings are exact, so
 * a change in wording, spacing or size rounding in the listing shows up here.
 */
#include "sources/partition_table_listing.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace ovl::sources {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Writes the low byte first, as both table formats store numbers: 2048 (0x800) becomes 00 08 00
// 00. Nothing checks the range, so the vector must already reach at + 4.
void putLe32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void putLe64(Bytes& b, std::size_t at, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Fills one 16-byte slot of the table at byte 446 of a boot record; index 3 starts at 494 and ends
// at 510, right before the signature. The signature is written on each call, so a record with at
// least one entry counts as valid. The CHS bytes stay zero.
void putEntry(Bytes& record, std::size_t recordAt, int index, std::uint8_t boot, std::uint8_t type, std::uint32_t first,
              std::uint32_t count) {
    const std::size_t e = recordAt + 446 + 16 * index;
    record[e] = boot;
    record[e + 4] = type;
    putLe32(record, e + 8, first);
    putLe32(record, e + 12, count);
    record[recordAt + 510] = 0x55;
    record[recordAt + 511] = 0xAA;
}

// With the default reader the listing has no drive to ask, so a test that uses it must keep the
// boot records it needs inside the head.
std::string mbrListing(const Bytes& head, const BootRecordReader& reader = {}, std::uint32_t sector = 512) {
    std::string report;
    describeMbrPartitions(report, head.data(), head.size(), sector, reader);
    return report;
}

TEST(MbrListing, ListsThePrimaryEntriesWithTheirNames) {
    Bytes head(512);
    // Starts at byte 2048 * 512 = 1048576 and covers 4096 * 512 bytes = 2 MiB, the numbers
    // expected below.
    putEntry(head, 0, 0, 0x80, 0x0C, 2048, 4096);
    putEntry(head, 0, 1, 0x00, 0x42, 8192, 1);  // a type without a name
    putEntry(head, 0, 3, 0x00, 0x00, 100, 0);   // type 0 with a start is still listed
    EXPECT_EQ(mbrListing(head),
              "  MBR signature: 0x55AA present\n"
              "  MBR[0]: type=0x0c (FAT32 (LBA))  startLBA=2048  size=2.00 MiB\n"
              "          boot=0x80  startByte=1048576\n"
              "  MBR[1]: type=0x42  startLBA=8192  size=512 B\n"
              "          boot=0x00  startByte=4194304\n"
              "  MBR[3]: type=0x00 (Empty)  startLBA=100  size=0 B\n"
              "          boot=0x00  startByte=51200\n");

    Bytes empty(512);
    // The signature is set by hand and the four slots stay zero, which the listing sums up in one
    // line. A slot is left out when it is zero, not when its type is 0, as MBR[3] above shows.
    empty[510] = 0x55;
    empty[511] = 0xAA;
    EXPECT_EQ(mbrListing(empty), "  MBR signature: 0x55AA present\n  (all 4 MBR partition entries are zero)\n");
}

// A disk of extended boot records kept in a map: what the reader would find on the drive.
struct EbrDisk {
    std::map<std::uint64_t, Bytes> records;
    // Counts lookups that find nothing as well, so a test can bound how often a broken chain goes
    // to the drive.
    int reads = 0;

    // Creates a zeroed 512-byte record on first use and keeps the content of an existing one, so
    // several entries can go into the same record. A record that is only created has no signature.
    Bytes& at(std::uint64_t lba) {
        auto& r = records[lba];
        r.resize(512);
        return r;
    }
    // The returned callable holds a pointer to this disk, which therefore has to outlive it. A
    // record missing from the map is reported as a failed read and leaves the output untouched.
    BootRecordReader reader() {
        return [this](std::uint64_t lba, Bytes& out) {
            ++reads;
            auto found = records.find(lba);
            if (found == records.end()) return false;
            out = found->second;
            return true;
        };
    }
};

TEST(MbrListing, FollowsTheExtendedBootRecordChain) {
    Bytes head(128 * 1024);
    putEntry(head, 0, 0, 0, 0x83, 2048, 2048);
    putEntry(head, 0, 1, 0, 0x05, 4096, 100000);
    // Both records lie beyond the head: they come from the drive.
    EbrDisk disk;
    // The two slots of a boot record count from different origins. The data slot is relative to
    // the record itself: 4096 + 2048 = 6144. The link in the next line is relative to the start of
    // the extended partition: 4096 + 20000 = 24096.
    putEntry(disk.at(4096), 0, 0, 0, 0x83, 2048, 10000);
    putEntry(disk.at(4096), 0, 1, 0, 0x05, 20000, 30000);
    // The record at 24096 puts its data at 24096 + 2048 = 26144. It has no link, which ends the
    // chain without a warning.
    putEntry(disk.at(24096), 0, 0, 0x80, 0x07, 2048, 20000);
    EXPECT_EQ(mbrListing(head, disk.reader()),
              "  MBR signature: 0x55AA present\n"
              "  MBR[0]: type=0x83 (Linux filesystem)  startLBA=2048  size=1.00 MiB\n"
              "          boot=0x00  startByte=1048576\n"
              "  MBR[1]: type=0x05 (Extended (CHS))  startLBA=4096  size=48.83 MiB\n"
              "          boot=0x00  startByte=2097152\n"
              "  Logical[5]: type=0x83 (Linux filesystem)  startLBA=6144  size=4.88 MiB\n"
              "          boot=0x00  startByte=3145728  ebrLBA=4096\n"
              "  Logical[6]: type=0x07 (NTFS/exFAT/HPFS)  startLBA=26144  size=9.77 MiB\n"
              "          boot=0x80  startByte=13385728  ebrLBA=24096\n");
    // One read for each of the two records; a higher count would mean that a record is fetched
    // twice.
    EXPECT_EQ(disk.reads, 2);
}

TEST(MbrListing, ReadsRecordsThatLieInTheHeadWithoutTheDrive) {
    Bytes head(128 * 1024);
    putEntry(head, 0, 0, 0, 0x0F, 63, 1000);
    // LBA 63 is byte 32256, well inside the 128 KiB head, and no reader is passed, so the record
    // can only come from the head. Its partition starts at 63 + 1 = 64 and has 62 * 512 bytes = 31
    // KiB.
    putEntry(head, 63 * 512, 0, 0, 0x06, 1, 62);
    EXPECT_NE(mbrListing(head).find("  Logical[5]: type=0x06 (FAT16)  startLBA=64  size=31.00 KiB\n"),
              std::string::npos);
}

// Each case damages the chain in one way and names the warning that must end the report. The
// extended partition covers LBA 1000 to 4999, and links count from 1000: a link of 0 is the first
// record again, 50 is LBA 1050, and 5000 is LBA 6000, outside the partition.
TEST(MbrListing, StopsAHostileChainWithAWarning) {
    struct Case {
        const char* what;
        std::function<void(EbrDisk&)> build;
        std::string last;
    };
    const Case cases[] = {
        {"links to itself", [](EbrDisk& d) { putEntry(d.at(1000), 0, 1, 0, 0x05, 0, 10); },
         "  WARN: EBR chain loops back to LBA 1000; stopping\n"},
        {"two records link to each other",
         [](EbrDisk& d) {
             putEntry(d.at(1000), 0, 1, 0, 0x05, 50, 10);
             putEntry(d.at(1050), 0, 1, 0, 0x0F, 0, 10);
         },
         "  WARN: EBR chain loops back to LBA 1000; stopping\n"},
        {"leaves the extended partition", [](EbrDisk& d) { putEntry(d.at(1000), 0, 1, 0, 0x05, 5000, 10); },
         "  WARN: EBR at LBA 6000 lies outside the extended partition; stopping\n"},
        {"cannot be read", [](EbrDisk& d) { putEntry(d.at(1000), 0, 1, 0, 0x05, 70, 10); },
         "  WARN: EBR at LBA 1070 could not be read; stopping\n"},
        {"has no signature",
         [](EbrDisk& d) {
             putEntry(d.at(1000), 0, 1, 0, 0x05, 80, 10);
             // Creates the target record without writing an entry, so it can be read but carries
             // no signature.
             d.at(1080);
         },
         "  WARN: EBR at LBA 1080 has no 0x55AA signature; stopping\n"},
        {"links with a data type", [](EbrDisk& d) { putEntry(d.at(1000), 0, 1, 0, 0x83, 80, 10); },
         "  WARN: EBR at LBA 1000 links with type 0x83; stopping\n"},
        {"runs on without end",
         [](EbrDisk& d) {
             // Record 1000 + i links to 1000 + i + 1, so no LBA repeats and loop detection cannot
             // end the walk. Only the limit of 128 records does, long before the 300 run out.
             for (std::uint32_t i = 0; i < 300; ++i) putEntry(d.at(1000 + i), 0, 1, 0, 0x05, i + 1, 1);
         },
         "  WARN: EBR chain longer than 128 records; stopping\n"},
    };
    for (const Case& c : cases) {
        Bytes head(512);
        // The head is a single sector, so each extended boot record has to come through the
        // reader.
        putEntry(head, 0, 0, 0, 0x05, 1000, 4000);
        EbrDisk disk;
        c.build(disk);
        const std::string report = mbrListing(head, disk.reader());
        // Without this check a report shorter than the warning would wrap the subtraction below
        // and make substr throw.
        ASSERT_GE(report.size(), c.last.size()) << c.what;
        // Compares the tail of the report, which proves that nothing is listed after the warning.
        EXPECT_EQ(report.substr(report.size() - c.last.size()), c.last) << c.what << "\n" << report;
        // Leaves room for one read beyond the 128-record limit.
        EXPECT_LE(disk.reads, 129) << c.what;
    }
}

// A head with a GPT header at LBA 1 whose entries start at `entriesLba`.
Bytes gptHead(std::uint32_t sector, std::uint64_t entriesLba, std::uint32_t count, std::uint32_t entrySize,
              std::size_t length = 128 * 1024) {
    Bytes head(length);
    std::memcpy(head.data() + sector, "EFI PART", 8);
    // Besides the signature only the entry array's LBA, the entry count and the entry size are
    // set. The remaining header fields, checksums included, stay zero, so these tests say nothing
    // about header validation.
    putLe64(head, sector + 72, entriesLba);
    putLe32(head, sector + 80, count);
    putLe32(head, sector + 84, entrySize);
    return head;
}

const std::uint8_t linuxFilesystem[16] = {0xaf, 0x3d, 0xc6, 0x0f, 0x83, 0x84, 0x72, 0x47,
                                          0x8e, 0x79, 0x3d, 0x69, 0xd8, 0x47, 0x7d, 0xe4};

void putGptEntry(Bytes& head, std::size_t at, const std::uint8_t* type, std::uint64_t first, std::uint64_t last,
                 const std::u16string& name) {
    // Bytes 16 to 31, the partition's own GUID, are left as they are. The last LBA is inclusive,
    // and the name is stored as UTF-16 with the low byte first, without a length check against the
    // entry size.
    std::memcpy(head.data() + at, type, 16);
    putLe64(head, at + 32, first);
    putLe64(head, at + 40, last);
    for (std::size_t i = 0; i < name.size(); ++i) {
        head[at + 56 + 2 * i] = static_cast<std::uint8_t>(name[i]);
        head[at + 57 + 2 * i] = static_cast<std::uint8_t>(name[i] >> 8);
    }
}

std::string gptListing(const Bytes& head, std::uint32_t sector = 512) {
    std::string report;
    describeGptPartitions(report, head.data(), head.size(), sector);
    return report;
}

TEST(GptListing, ListsEntriesWithTypeSizeAndName) {
    Bytes head = gptHead(512, 2, 128, 128);
    // 4095 is part of the partition, so it has 4095 - 2048 + 1 = 2048 sectors, or 1 MiB.
    putGptEntry(head, 1024, linuxFilesystem, 2048, 4095, u"root");
    // Counting bytes make the mixed GUID order visible: the first three groups are printed
    // reversed (04030201-0605-0807), the last two in stored order.
    const std::uint8_t odd[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    // The last LBA is below the first, so no size can be given. The two characters outside ASCII
    // each come out as one question mark.
    putGptEntry(head, 1024 + 5 * 128, odd, 10, 9, u"caf\u00e9 \u65e5");
    // The sector count still fits into 64 bits, but multiplied by 512 it does not, which is
    // reported instead of a wrapped size.
    putGptEntry(head, 1024 + 127 * 128, odd, 1, UINT64_MAX, u"");
    EXPECT_EQ(gptListing(head),
              "  GPT: 128 entries, entrySize=128, entriesLBA=2\n"
              "  GPT[0]: 0fc63daf-8483-4772-8e79-3d69d8477de4\n"
              "          type=Linux filesystem\n"
              "          firstLBA=2048  size=1.00 MiB  name=\"root\"\n"
              "  GPT[5]: 04030201-0605-0807-090a-0b0c0d0e0f10\n"
              "          type=(unknown)\n"
              "          firstLBA=10  size=(invalid LBA range)  name=\"caf? ?\"\n"
              "  GPT[127]: 04030201-0605-0807-090a-0b0c0d0e0f10\n"
              "          type=(unknown)\n"
              "          firstLBA=1  size=(size overflow)  name=\"\"\n");

    // With 4096-byte sectors the header is at 4096 and the entries at 8192: all still fit.
    Bytes large = gptHead(4096, 2, 128, 128);
    // 256 sectors of 4096 bytes make 1 MiB; a listing that assumed 512 would show 128 KiB.
    putGptEntry(large, 8192 + 127 * 128, linuxFilesystem, 256, 511, u"last");
    EXPECT_NE(gptListing(large, 4096)
                  .find("  GPT[127]: 0fc63daf-8483-4772-8e79-3d69d8477de4\n"
                        "          type=Linux filesystem\n"
                        "          firstLBA=256  size=1.00 MiB  name=\"last\"\n"),
              std::string::npos);
}

TEST(GptListing, RefusesWhatDoesNotFitOrMakesNoSense) {
    struct Case {
        Bytes head;
        std::string expected;
    };
    const std::string entries128 = "  GPT: 128 entries, entrySize=128, entriesLBA=";
    // Of the rejected entry sizes, 100 is below 128, while 132 and 4100 are not multiples of 8.
    // LBA 2^60 times 512 exceeds 64 bits, and LBA 256 is byte 131072, exactly the end of the head.
    // A head of 600 bytes leaves 88 for the header, just enough for the fields gptHead writes, yet
    // it counts as truncated.
    const Case cases[] = {
        {gptHead(512, 2, 128, 100),
         "  GPT: 128 entries, entrySize=100, entriesLBA=2\n"
         "  WARN: invalid GPT partition entry size; skipping entries\n"},
        {gptHead(512, 2, 128, 4100),
         "  GPT: 128 entries, entrySize=4100, entriesLBA=2\n"
         "  WARN: invalid GPT partition entry size; skipping entries\n"},
        {gptHead(512, 2, 128, 132),
         "  GPT: 128 entries, entrySize=132, entriesLBA=2\n"
         "  WARN: invalid GPT partition entry size; skipping entries\n"},
        {gptHead(512, 1ull << 60, 128, 128), entries128 + "1152921504606846976\n"
                                                          "  WARN: GPT partition entry offset overflows uint64_t\n"},
        {gptHead(512, 256, 128, 128), entries128 + "256\n  (partition entry array starts beyond 128 KiB read)\n"},
        {gptHead(512, 2, 0, 128),
         "  GPT: 0 entries, entrySize=128, entriesLBA=2\n"
         "  (no non-empty GPT partition entries in range)\n"},
        {gptHead(512, 2, 128, 128, 600), "  GPT header truncated in first 128 KiB read\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(gptListing(c.head), c.expected);
}

TEST(GptListing, AHugeEntryCountShowsOnlyTheEntriesThatFit) {
    // 0x80000000 entries of 128 bytes would wrap to 0 in 32-bit arithmetic, so the size of the
    // array must be computed in 64 bits for the warning to appear.
    Bytes head = gptHead(512, 2, 0x80000000u, 128);
    for (std::size_t at = 1024; at + 128 <= head.size(); at += 128) putGptEntry(head, at, linuxFilesystem, 1, 1, u"x");
    const std::string report = gptListing(head);
    const std::string start =
        "  GPT: 2147483648 entries, entrySize=128, entriesLBA=2\n"
        "  (partition entry array extends beyond 128 KiB read — showing only entries that fit)\n"
        "  GPT[0]: ";
    EXPECT_EQ(report.substr(0, start.size()), start);
    // (131072 - 1024) / 128 entries fit.
    EXPECT_NE(report.find("  GPT[1015]: "), std::string::npos);
    // Entry 1016 would start at 1024 + 1016 * 128 = 131072, the first byte past the head.
    EXPECT_EQ(report.find("  GPT[1016]: "), std::string::npos);
}

TEST(PartitionTypeNames, KnowTheirTables) {
    EXPECT_STREQ(mbrPartitionTypeName(0xEE), "GPT Protective");
    EXPECT_STREQ(mbrPartitionTypeName(0x85), "Linux extended");
    EXPECT_STREQ(mbrPartitionTypeName(0x42), "");
    EXPECT_STREQ(gptPartitionTypeName("c12a7328-f81f-11d2-ba4b-00a0c93ec93b"), "EFI System");
    // The lookup is case-sensitive, so callers pass the lower-case form that guidText produces.
    EXPECT_STREQ(gptPartitionTypeName("C12A7328-F81F-11D2-BA4B-00A0C93EC93B"), "");
    EXPECT_EQ(guidText(linuxFilesystem), "0fc63daf-8483-4772-8e79-3d69d8477de4");
}

}  // namespace
}  // namespace ovl::sources
