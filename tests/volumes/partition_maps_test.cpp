// Partition maps made by sgdisk, sfdisk and parted are read with the offsets and sizes those tools
// list; the same maps, damaged, fail with their own messages and never read out of bounds.
#include <gtest/gtest.h>

#include "core/byte_order.h"
#include "core/crc32.h"
#include "sources/container_test_support.h"
#include "test_support/error_text.h"
#include "test_support/memory_image_source.h"
#include "volumes/partition_fixtures.h"
#include "volumes/partition_maps.h"

namespace ovl::test {
namespace {

using volumes::ImageVolume;
using volumes::readPartitionMaps;

// Byte offsets in these tests are built from this size; the fixtures' maps are written in 512-byte
// sectors, even where a test passes 4096 as the image's sector size.
constexpr std::size_t kSector = 512;

// Runs the reader over an in-memory image, so a test can edit any byte of the map first. The
// regions in `unreadable` stand for source bytes that cannot be read.
std::vector<ImageVolume> partitionsOf(const Bytes& bytes, std::uint32_t sectorSize = 512,
                                      std::vector<sources::BadRegion> unreadable = {}) {
    MemoryImageSource image(bytes, std::move(unreadable));
    return readPartitionMaps(image, sectorSize);
}

// For maps that must be refused: the volumes are dropped and only the error text is kept, which
// callers compare in full.
std::string failureOf(const Bytes& bytes, std::uint32_t sectorSize = 512) {
    return errorOf([&] { partitionsOf(bytes, sectorSize); });
}

// One change to an intact map and the message it must fail with.
struct Damage {
    // Shown by SCOPED_TRACE, so a failed expectation tells which case it belongs to.
    const char* what;
    // Edits the image in place; it gets a private copy, so it may leave the bytes in any state.
    std::function<void(Bytes&)> change;
    const char* message;
};

// EXPECT_EQ rather than ASSERT_EQ lets the remaining cases run after one has failed.
void expectEachDamageFails(const Bytes& intact, const std::vector<Damage>& cases) {
    for (const Damage& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh copy for each case keeps the changes from adding up; otherwise a later case
        // could fail with the message of an earlier one.
        Bytes damaged = intact;
        c.change(damaged);
        EXPECT_EQ(failureOf(damaged), c.message);
    }
}

TEST(PartitionMaps, ToolMadeMapsListTheToolsPartitionsInTableOrder) {
    for (const char* name : {"gpt.img", "mbr.img", "mac.img"}) {
        SCOPED_TRACE(name);
        // The skip and the assertions inside the macro return from the test body, so a missing
        // fixture ends the whole test and not just this round of the loop.
        OVL_PARTITION_FIXTURE_OR_SKIP(disk, name);
        const auto listed = listedPartitions(diskPath);
        // listedPartitions() gives an empty list when the ".volumes" file cannot be opened, and
        // that would match a reader that found nothing.
        ASSERT_FALSE(listed.empty());
        const std::vector<ImageVolume> volumes = partitionsOf(disk);
        EXPECT_EQ(placesOf(volumes), listed);
        for (std::size_t i = 0; i < volumes.size(); ++i) {
            // Numbers start at 1 and follow the table: the first volume in the list has number 1.
            EXPECT_EQ(volumes[i].number, static_cast<std::int32_t>(i + 1));
            EXPECT_TRUE(volumes[i].filesystem.empty());  // plain ranges: volume discovery names them
        }
    }
}

TEST(PartitionMaps, MapsWrittenWith512ByteSectorsAreReadSoInAnImageRecordedWith4096) {
    for (const char* name : {"gpt.img", "mbr.img"}) {
        SCOPED_TRACE(name);
        OVL_PARTITION_FIXTURE_OR_SKIP(disk, name);
        // With LBA 1 taken as byte 4096 the GPT header at byte 512 would be missed. The tools'
        // list is in bytes, so the expected places stay the same whatever sector size is passed.
        EXPECT_EQ(placesOf(partitionsOf(disk, 4096)), listedPartitions(diskPath));
    }
}

TEST(PartitionMaps, ImagesWithoutAMapHaveNoPartitions) {
    // Eight zeroed sectors hold neither a GPT or Apple signature nor a boot signature. That is no
    // error: the list is just empty.
    Bytes blank(8 * kSector, 0);
    EXPECT_TRUE(partitionsOf(blank).empty());
    blank[510] = 0x55;
    blank[511] = 0xAA;  // a boot signature over four empty entries is a map without partitions
    EXPECT_EQ(failureOf(blank), "no readable partitions found");
}

TEST(PartitionMaps, AnUnreadableSectorZeroIsRefused) {
    OVL_PARTITION_FIXTURE_OR_SKIP(disk, "mbr.img");
    EXPECT_EQ(errorOf([&] {
                  // Byte 100 lies within sector 0 (bytes 0 to 511), so a single unreadable byte is
                  // enough to have the map refused.
                  partitionsOf(disk, 512, {{100, 1}});
              }),
              "filesystem metadata overlaps unreadable source bytes");
}

// GPT: the header sits in LBA 1, its entry array (128 entries of 128 bytes) in LBA 2 to 33.
constexpr std::size_t kGptHeader = kSector;
// Entry i starts at byte 1024 + 128 * i. The tests below change its first LBA at +32, its last LBA
// at +40, which still belongs to the partition, and its name at +56.
constexpr std::size_t kGptEntries = 2 * kSector;

// Stores fresh CRCs, so that a changed field reaches its own check.
void resealGpt(Bytes& disk) {
    // Count and entry size come from the header as the test left it, so the checksum covers the
    // array the header now claims. The array is taken from LBA 2 even when the header's own LBA
    // field was changed.
    const std::uint32_t count = core::loadLe32(disk.data() + kGptHeader + 80);
    const std::uint32_t size = core::loadLe32(disk.data() + kGptHeader + 84);
    // A claimed array may be larger than the image; the limit keeps the checksum from reading past
    // the buffer.
    const std::uint64_t arrayBytes = std::min<std::uint64_t>(std::uint64_t{count} * size, disk.size() - kGptEntries);
    // This checksum is itself stored in the header, at +88, so it must be written before the
    // header's own is computed.
    storeLe32(disk, kGptHeader + 88, core::crc32Update(disk.data() + kGptEntries, arrayBytes, 0));
    // The header checksum is defined with its own field counted as zero; a stale value left here
    // would give a wrong sum.
    storeLe32(disk, kGptHeader + 16, 0);
    storeLe32(disk, kGptHeader + 16, core::crc32Update(disk.data() + kGptHeader, 92, 0));
}

TEST(PartitionMaps, DamagedGptFailsWithItsMessage) {
    OVL_PARTITION_FIXTURE_OR_SKIP(gpt, "gpt.img");
    // LBAs run from 0 to sectors - 1, so `sectors` is the first one past the image. The array of
    // 128 * 128 bytes takes 32 sectors, so one that starts at sectors - 1 runs off the end.
    const std::uint64_t sectors = gpt.size() / kSector;
    // Changes after which the CRCs are stored afresh, so that they reach the check behind them.
    const auto sealed = [](std::function<void(Bytes&)> change) {
        // Captures `change` by value, because the parameter is gone by the time the returned
        // function is called.
        return [change](Bytes& d) {
            change(d);
            resealGpt(d);
        };
    };
    // The first three cases keep their stale checksums. The missing signature still gives "invalid
    // GPT header" and not a checksum message, so the signature is checked before the checksum.
    expectEachDamageFails(
        gpt,
        {
            {"a header byte changed", [](Bytes& d) { d[kGptHeader + 40] ^= 1; }, "GPT header checksum mismatch"},
            {"an entry's name changed", [](Bytes& d) { d[kGptEntries + 2 * 128 + 56] ^= 1; },
             "GPT entry table checksum mismatch"},
            {"no signature", [](Bytes& d) { d[kGptHeader] = 'X'; }, "invalid GPT header"},
            {"another revision", sealed([](Bytes& d) { storeLe32(d, kGptHeader + 8, 0x00020000); }),
             "invalid GPT header"},
            {"a header of 91 bytes", sealed([](Bytes& d) { storeLe32(d, kGptHeader + 12, 91); }), "invalid GPT header"},
            {"the backup header's LBA", sealed([](Bytes& d) { storeLe64(d, kGptHeader + 24, 2); }),
             "invalid GPT header"},
            {"no entries", sealed([](Bytes& d) { storeLe32(d, kGptHeader + 80, 0); }),
             "invalid GPT entry table bounds"},
            {"16,385 entries", sealed([](Bytes& d) { storeLe32(d, kGptHeader + 80, 16385); }),
             "invalid GPT entry table bounds"},
            {"entries of 200 bytes", sealed([](Bytes& d) { storeLe32(d, kGptHeader + 84, 200); }),
             "invalid GPT entry table bounds"},
            {"last usable LBA past the image", sealed([=](Bytes& d) { storeLe64(d, kGptHeader + 48, sectors); }),
             "invalid GPT entry table bounds"},
            {"the entry array past the image", sealed([=](Bytes& d) { storeLe64(d, kGptHeader + 72, sectors - 1); }),
             "invalid GPT entry table bounds"},
            {"a partition ending past the last usable LBA", sealed([](Bytes& d) {
                 // Entry 2 is the third and last one in use. One LBA beyond the last usable one is
                 // the smallest step over the limit.
                 storeLe64(d, kGptEntries + 2 * 128 + 40, core::loadLe64(d.data() + kGptHeader + 48) + 1);
             }),
             "invalid GPT partition bounds"},
            {"a partition ending before it starts", sealed([](Bytes& d) { storeLe64(d, kGptEntries + 40, 2000); }),
             "invalid GPT partition bounds"},
            {"two partitions overlapping", sealed([](Bytes& d) { storeLe64(d, kGptEntries + 128 + 32, 3000); }),
             "overlapping image partitions"},
            {"every entry unused", sealed([](Bytes& d) { std::fill_n(d.begin() + kGptEntries, 3 * 128, 0); }),
             "no readable partitions found"},
        });
}

TEST(PartitionMaps, GptHoldsAtMost256PartitionsAndAnEntryArrayOfAtMost8MiB) {
    OVL_PARTITION_FIXTURE_OR_SKIP(gpt, "gpt.img");
    // Entries of one sector each from sector 4000 on, in an array grown from sgdisk's 128 entries.
    const auto withPartitions = [&](std::uint32_t count) {
        Bytes d = gpt;
        // Written before resealGpt(), which reads the count to know how many entries to sum.
        storeLe32(d, kGptHeader + 80, count);
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::size_t at = kGptEntries + 128 * std::size_t{i};
            std::fill_n(d.begin() + static_cast<std::ptrdiff_t>(at), 128, 0);
            // An entry counts as used when its 16-byte type is not all zeros; any other value will
            // do here.
            std::fill_n(d.begin() + static_cast<std::ptrdiff_t>(at), 16, 0xA5);
            // First and last LBA are equal because the last one is included, which makes one
            // sector. Entry 0 takes sector 4000 and entry 255 sector 4255, so none overlap. Even
            // 257 entries end at byte 33,920, far below sector 4000.
            storeLe64(d, at + 32, 4000 + i);
            storeLe64(d, at + 40, 4000 + i);
        }
        resealGpt(d);
        return d;
    };
    // 256 and 257 lie on either side of the limit, so a check that is off by one fails one of the
    // two lines.
    EXPECT_EQ(partitionsOf(withPartitions(256)).size(), 256u);
    EXPECT_EQ(failureOf(withPartitions(257)), "too many partitions");

    // A 12 MiB disk whose array of 16,384 entries fits in it: 512-byte entries make 8 MiB, the
    // most that is read; 640-byte entries make 10 MiB, refused before anything is read.
    Bytes big = gpt;
    big.resize(12 << 20);
    std::fill(big.begin() + 34 * kSector, big.end(), 0);  // no backup GPT for the array to run into
    storeLe32(big, kGptHeader + 80, 16384);
    storeLe32(big, kGptHeader + 84, 512);
    resealGpt(big);
    // With a stride of 512 bytes the reader looks at bytes 1024, 1536 and so on. The old entries 1
    // and 2, at 1152 and 1280, lie inside the first stride, and byte 1536 was entry 4, which is
    // unused.
    EXPECT_EQ(partitionsOf(big).size(), 1u);  // sgdisk's first entry; the others fall between entries
    storeLe32(big, kGptHeader + 84, 640);
    resealGpt(big);
    EXPECT_EQ(failureOf(big), "invalid GPT entry table bounds");
}

TEST(PartitionMaps, TruncatedGptImageFailsInsteadOfReadingPastItsEnd) {
    OVL_PARTITION_FIXTURE_OR_SKIP(gpt, "gpt.img");
    // 3 MiB is 6144 sectors. Header and entry array lie at the front and stay whole, so their
    // checksums still match and the bounds check is what refuses the image.
    gpt.resize(3 << 20);  // the last usable LBA now lies past the end
    EXPECT_EQ(failureOf(gpt), "invalid GPT entry table bounds");
}

// MBR: sfdisk put the extended partition at sector 4096, its first EBR there and the second one
// where the first one's link points.
constexpr std::size_t kExtendedStart = 4096;
// 4096 * 512 = 2,097,152, the byte offset of the first EBR.
constexpr std::size_t kFirstEbr = kExtendedStart * kSector;

// Byte offset of a 16-byte entry in an MBR or EBR that starts at byte `record`: entryAt(0, 1) is
// 462. Callers add 4 for the type, 8 for the first sector and 12 for the sector count. Four
// entries end at 510, where the signature begins.
std::size_t entryAt(std::size_t record, int index) { return record + 446 + 16 * static_cast<std::size_t>(index); }

std::size_t secondEbr(const Bytes& disk) {
    // A link counts from the start of the extended partition, not from the EBR that holds it.
    return (kExtendedStart + core::loadLe32(disk.data() + entryAt(kFirstEbr, 1) + 8)) * kSector;
}

TEST(PartitionMaps, DamagedMbrAndEbrChainsFailWithTheirMessage) {
    OVL_PARTITION_FIXTURE_OR_SKIP(mbr, "mbr.img");
    // The cases below rely on kExtendedStart, so a fixture laid out differently must stop the test
    // here instead of giving misleading messages.
    ASSERT_EQ(mbr[entryAt(0, 1) + 4], 0x05);
    ASSERT_EQ(core::loadLe32(mbr.data() + entryAt(0, 1) + 8), kExtendedStart);
    const std::size_t second = secondEbr(mbr);
    // The extended partition covers sectors 4096 to 8191, so a link of 4096 points at sector 8192,
    // the first one outside, and a length of 4097 is one sector too long. A logical partition's
    // start counts from its own EBR, which is why a start of 0 puts it on the EBR itself.
    expectEachDamageFails(
        mbr, {
                 {"the second EBR links back to the first",
                  [=](Bytes& d) {
                      // The type is set along with the link, since a link entry must have an
                      // extended type to be followed.
                      d[entryAt(second, 1) + 4] = 0x05;
                      // Link 0 is the start of the extended partition, where the first EBR lies,
                      // so the chain becomes a loop.
                      storeLe32(d, entryAt(second, 1) + 8, 0);
                  },
                  "invalid or cyclic EBR chain"},
                 {"the first EBR links to itself", [](Bytes& d) { storeLe32(d, entryAt(kFirstEbr, 1) + 8, 0); },
                  "invalid or cyclic EBR chain"},
                 {"a link past the extended partition", [](Bytes& d) { storeLe32(d, entryAt(kFirstEbr, 1) + 8, 4096); },
                  "invalid or cyclic EBR chain"},
                 {"an EBR without its signature", [=](Bytes& d) { d[second + 511] = 0; }, "invalid EBR signature"},
                 {"a link of a data type", [](Bytes& d) { d[entryAt(kFirstEbr, 1) + 4] = 0x83; }, "invalid EBR link"},
                 {"a logical partition of type 0", [](Bytes& d) { d[entryAt(kFirstEbr, 0) + 4] = 0; },
                  "invalid logical partition"},
                 {"a logical partition of an extended type", [](Bytes& d) { d[entryAt(kFirstEbr, 0) + 4] = 0x0F; },
                  "invalid logical partition"},
                 {"a logical partition at its own EBR", [](Bytes& d) { storeLe32(d, entryAt(kFirstEbr, 0) + 8, 0); },
                  "invalid logical partition"},
                 {"a logical partition past the extended one",
                  [](Bytes& d) { storeLe32(d, entryAt(kFirstEbr, 0) + 12, 4096); }, "invalid logical partition"},
                 {"a logical partition over the next", [](Bytes& d) { storeLe32(d, entryAt(kFirstEbr, 0) + 12, 1100); },
                  "overlapping image partitions"},
                 {"an extended partition past the image", [](Bytes& d) { storeLe32(d, entryAt(0, 1) + 12, 4097); },
                  "invalid extended partition"},
                 {"a primary partition over a logical one", [](Bytes& d) { storeLe32(d, entryAt(0, 0) + 12, 4200); },
                  "overlapping image partitions"},
                 {"a primary partition of zero sectors", [](Bytes& d) { storeLe32(d, entryAt(0, 0) + 12, 0); },
                  "partition outside image bounds"},
                 {"a primary partition past the image", [](Bytes& d) { storeLe32(d, entryAt(0, 0) + 8, 8000); },
                  "partition outside image bounds"},
             });
}

TEST(PartitionMaps, TruncatedMbrImageFailsInsteadOfReadingPastItsEnd) {
    OVL_PARTITION_FIXTURE_OR_SKIP(mbr, "mbr.img");
    Bytes cut = mbr;
    // 3 MiB ends at sector 6144: the primary partition still fits, the extended one does not.
    cut.resize(3 << 20);  // the extended partition ends at 4 MiB
    EXPECT_EQ(failureOf(cut), "invalid extended partition");
    // Now both entries reach past the end, and the message is that of the primary partition, which
    // comes first in the table.
    cut.resize(2560 * kSector);  // the primary partition ends at sector 3072
    EXPECT_EQ(failureOf(cut), "partition outside image bounds");
}

TEST(PartitionMaps, EbrChainLongerThan128IsRefused) {
    // 130 logical partitions of one sector each, every EBR followed by its partition.
    Bytes disk(300 * kSector, 0);
    // Fills only the fields the tests use: type, first sector and sector count. What `first`
    // counts from depends on the record and on the slot.
    const auto entry = [&](std::size_t record, int index, std::uint8_t type, std::uint32_t first, std::uint32_t count) {
        disk[entryAt(record, index) + 4] = type;
        storeLe32(disk, entryAt(record, index) + 8, first);
        storeLe32(disk, entryAt(record, index) + 12, count);
    };
    const auto sign = [&](std::size_t record) {
        disk[record + 510] = 0x55;
        disk[record + 511] = 0xAA;
    };
    sign(0);
    // The extended partition covers sectors 1 to 290, room enough for 129 pairs of EBR and
    // partition, which end at sector 258.
    entry(0, 0, 0x05, 1, 290);
    const auto build = [&](int links) {
        for (int i = 0; i < links; ++i) {
            // EBR i lies in sector 1 + 2 * i and its partition in the next one: EBR 0 in sector 1,
            // EBR 1 in sector 3.
            const std::size_t ebr = (1 + 2 * static_cast<std::size_t>(i)) * kSector;
            // Clears what an earlier build() left, so that the second call starts each EBR without
            // an old link.
            std::fill_n(disk.begin() + static_cast<std::ptrdiff_t>(ebr), kSector, 0);
            sign(ebr);
            entry(ebr, 0, 0x83, 1, 1);
            // Links count from sector 1: for i = 0 the link is 2, which is sector 3. The two
            // sectors are the next EBR and its partition. The last EBR gets no link, and that ends
            // the chain.
            if (i + 1 < links) entry(ebr, 1, 0x05, static_cast<std::uint32_t>(2 * (i + 1)), 2);
        }
    };
    build(128);
    EXPECT_EQ(partitionsOf(disk).size(), 128u);
    build(129);
    // The chain of 129 has no loop; its length alone brings the message that cyclic chains get
    // too.
    EXPECT_EQ(failureOf(disk), "invalid or cyclic EBR chain");
}

// Apple: parted wrote the driver descriptor in block 0 and five map entries from block 1: the map
// itself, the two HFS partitions and two free areas.
constexpr std::size_t kAppleEntry = kSector;

// Entries count from 1, since block 0 holds the driver descriptor. Their numbers are big-endian:
// the map's entry count at +4, the first block at +8 and the block count at +12.
std::size_t appleEntry(int i) { return kAppleEntry * static_cast<std::size_t>(i); }

void setAppleType(Bytes& d, int i, const char* type) {
    // The whole 32-byte field is cleared first, so that no tail of a longer old name remains.
    // `type` must fit in those 32 bytes.
    std::fill_n(d.begin() + static_cast<std::ptrdiff_t>(appleEntry(i) + 48), 32, 0);
    std::memcpy(d.data() + appleEntry(i) + 48, type, std::strlen(type));
}

TEST(PartitionMaps, DamagedAppleMapFailsWithItsMessage) {
    OVL_PARTITION_FIXTURE_OR_SKIP(mac, "mac.img");
    const std::uint32_t count = core::loadBe32(mac.data() + appleEntry(1) + 4);
    // Each entry repeats the count of the whole map, so the case that writes 4 into entry 3
    // contradicts the other entries.
    ASSERT_EQ(count, 5u);
    expectEachDamageFails(
        mac,
        {
            {"no entries", [](Bytes& d) { storeBe32(d, appleEntry(1) + 4, 0); }, "invalid Apple partition map size"},
            {"257 entries", [](Bytes& d) { storeBe32(d, appleEntry(1) + 4, 257); }, "invalid Apple partition map size"},
            {"an entry with another count", [](Bytes& d) { storeBe32(d, appleEntry(3) + 4, 4); },
             "inconsistent Apple partition map"},
            {"an entry without its signature", [](Bytes& d) { d[appleEntry(4)] = 'X'; },
             "inconsistent Apple partition map"},
            {"a partition past the image", [](Bytes& d) { storeBe32(d, appleEntry(3) + 12, 6000); },
             "Apple partition outside image"},
            {"a partition of no blocks", [](Bytes& d) { storeBe32(d, appleEntry(2) + 12, 0); },
             "Apple partition outside image"},
            {"two partitions overlapping", [](Bytes& d) { storeBe32(d, appleEntry(3) + 8, 3000); },
             "overlapping Apple partitions"},
            {"only free space and drivers",
             [](Bytes& d) {
                 // Entries 2 and 3 are the two HFS partitions; once they are renamed, only the map
                 // itself, free space and a driver remain.
                 setAppleType(d, 2, "Apple_Free");
                 setAppleType(d, 3, "Apple_Driver43");
             },
             "no data volumes in Apple partition map"},
        });
}

TEST(PartitionMaps, AppleBlockSizeComesFromTheDriverDescriptor) {
    OVL_PARTITION_FIXTURE_OR_SKIP(mac, "mac.img");
    // The same map in 2048-byte blocks: each 512-byte entry moved to the start of its block,
    // block numbers scaled down.
    Bytes big(mac.size(), 0);
    big[0] = 'E';
    big[1] = 'R';
    // The block size is a big-endian 16-bit number: 0x0800 is 2048.
    big[2] = 0x08;
    big[3] = 0x00;
    for (int i = 1; i <= 5; ++i) {
        std::copy_n(mac.begin() + static_cast<std::ptrdiff_t>(appleEntry(i)), kSector,
                    big.begin() + static_cast<std::ptrdiff_t>(2048 * i));
        const std::uint32_t first = core::loadBe32(mac.data() + appleEntry(i) + 8);
        const std::uint32_t blocks = core::loadBe32(mac.data() + appleEntry(i) + 12);
        // Four old blocks make one new block, so block 64 becomes 16 and keeps its byte offset.
        // The map's own entry is set by hand, because 1 / 4 would give block 0; it gets one block
        // for each of the five entries.
        storeBe32(big, 2048 * static_cast<std::size_t>(i) + 8, i == 1 ? 1 : first / 4);
        storeBe32(big, 2048 * static_cast<std::size_t>(i) + 12, i == 1 ? 5 : blocks / 4);
    }
    // Only the map was copied and the partitions' contents are zeros, so the places come from the
    // map alone.
    EXPECT_EQ(placesOf(partitionsOf(big)), listedPartitions(macPath));

    big[2] = 0x03;  // 768 bytes is no block size: the image is read as an MBR disk, and has none
    // Sector 0 has no boot signature either, so the result is an empty list and not an error.
    EXPECT_TRUE(partitionsOf(big).empty());
}

}  // namespace
}  // namespace ovl::test
