// Boot sectors and FAT entries decoded by the FAT reader, on boot sectors written field by field
// where a real tool cannot make the case (cluster-count boundaries, contradicting fields).
#include <gtest/gtest.h>

#include <algorithm>

#include "core/byte_order.h"
#include "fs/fat/fat_geometry.h"
#include "fs/fat/fat_names.h"
#include "fs/fat/fat_reader.h"
#include "fs/fat/fat_table.h"
#include "image/image_source.h"
#include "test_support/error_text.h"

namespace ovl::fs::fat {
namespace {

using test::errorOf;
using Bytes = std::vector<std::uint8_t>;

// The fields of a boot sector; the defaults make a FAT16 volume of 20,000 sectors.
struct BootFields {
    // With these defaults the volume has 1 reserved sector, 2 x 80 FAT sectors and 32 root
    // directory sectors, which leaves 19,807 one-sector clusters. Their 19,809 two-byte entries
    // take 39,618 bytes, so the 80-sector FAT (40,960 bytes) is long enough.
    std::uint16_t bytesPerSector = 512;
    std::uint8_t sectorsPerCluster = 1;
    std::uint16_t reservedSectors = 1;
    std::uint8_t fatCount = 2;
    std::uint16_t rootEntries = 512;
    // The sector count goes either here or in totalSectors32, and the helpers below leave the
    // unused field at 0.
    std::uint16_t totalSectors16 = 20000;
    // Zero here moves the FAT length to sectorsPerFat32, as fat32Fields does.
    std::uint16_t sectorsPerFat16 = 80;
    std::uint32_t totalSectors32 = 0;
    std::uint32_t sectorsPerFat32 = 0;
    // Bit 7 turns FAT mirroring off, and the low bits then hold the zero-based number of the
    // active FAT: 0x81 selects the second FAT.
    std::uint8_t flags = 0;
    std::uint16_t version = 0;
    std::uint32_t rootCluster = 0;
};

// Writes the low byte first, as FAT stores its numbers, and drops everything above bit 15. put32
// relies on that when it passes its value unshifted for the lower half.
void put16(Bytes& b, std::size_t at, std::uint32_t v) {
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
// For example, 0x0FFFFFF8 becomes the bytes F8 FF FF 0F.
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
    put16(b, at, v);
    put16(b, at + 2, v >> 16);
}

// Writes the fields at their on-disk offsets without checking them, so a test can build
// contradictory sectors. Bytes that no field covers stay zero.
Bytes bootSector(const BootFields& f) {
    Bytes b(512, 0);
    b[0] = 0xEB;
    put16(b, 11, f.bytesPerSector);
    b[13] = f.sectorsPerCluster;
    put16(b, 14, f.reservedSectors);
    b[16] = f.fatCount;
    put16(b, 17, f.rootEntries);
    put16(b, 19, f.totalSectors16);
    put16(b, 22, f.sectorsPerFat16);
    put32(b, 32, f.totalSectors32);
    // The FAT32 fields from here to offset 47 are written for every layout; FAT12/16 layouts
    // simply leave them at zero.
    put32(b, 36, f.sectorsPerFat32);
    b[40] = f.flags;
    put16(b, 42, f.version);
    put32(b, 44, f.rootCluster);
    // The 55 AA signature closes the sector; clearing one of its bytes is enough for
    // isFatBootSector to refuse it.
    b[510] = 0x55;
    b[511] = 0xAA;
    return b;
}

// A FAT32 layout of `total` sectors with a FAT just long enough.
BootFields fat32Fields(std::uint32_t total) {
    BootFields f;
    f.reservedSectors = 32;
    // FAT32 keeps its root directory in a cluster chain, so the fixed root area has no entries and
    // the data area starts right after the FATs.
    f.rootEntries = 0;
    f.totalSectors16 = 0;
    f.sectorsPerFat16 = 0;
    f.totalSectors32 = total;
    // One 512-byte sector holds 128 four-byte entries. Dividing all sectors, not just the data
    // sectors, by 128 and adding one leaves room for the two leading entries: 200,000 sectors give
    // 1,563 FAT sectors and 196,842 clusters.
    f.sectorsPerFat32 = (total / 128) + 1;
    f.rootCluster = 2;
    return f;
}

// A FAT12/16 layout whose cluster area holds exactly `clusters` clusters of one sector.
BootFields clusters1216(std::uint32_t clusters) {
    BootFields f;
    // Sized for two-byte entries plus the two reserved ones, which is more than enough for FAT12's
    // 1.5-byte entries. 5,000 clusters need 10,004 bytes, so the FAT gets 20 sectors.
    f.sectorsPerFat16 = static_cast<std::uint16_t>((clusters + 2) * 2 / 512 + 1);
    // One reserved sector, two FATs and 32 sectors for the 512 root entries of 32 bytes come
    // before the clusters. A test that later changes one of these fields also shifts the cluster
    // count unless it adjusts the total.
    const std::uint32_t total = 1 + 2 * f.sectorsPerFat16 + 32 + clusters;
    // 65,524 clusters need 66,069 sectors, which no longer fit in 16 bits, so that case uses the
    // 32-bit field.
    f.totalSectors16 = total <= 0xFFFF ? static_cast<std::uint16_t>(total) : 0;
    f.totalSectors32 = total <= 0xFFFF ? 0 : total;
    return f;
}

// Each case starts from a valid layout and alters only what it is about, so the expected error
// text shows which rule refused it. The cluster counts sit on both sides of the limits: FAT12 ends
// at 4,084 and FAT16 at 65,524.
TEST(FatGeometry, VariantFollowsTheClusterCountAndMustAgreeWithTheFields) {
    BootFields fat32Sized = clusters1216(0);
    fat32Sized.totalSectors16 = 0;
    // 600 sectors hold 76,800 four-byte entries, enough for 65,525 clusters at any width. The FAT
    // length therefore cannot be the reason for the refusal; only the FAT16-style fields can.
    fat32Sized.sectorsPerFat16 = 600;
    fat32Sized.totalSectors32 = 1 + 1200 + 32 + 65525;
    const struct {
        const char* what;
        BootFields fields;
        std::uint32_t width;  // 0: refused
        const char* error;
    } cases[] = {
        {"4,084 clusters", clusters1216(4084), 12, ""},
        {"4,085 clusters", clusters1216(4085), 16, ""},
        {"65,524 clusters", clusters1216(65524), 16, ""},
        {"65,525 clusters with FAT16 fields", fat32Sized, 0, "FAT variant contradicts its geometry"},
        {"FAT32", fat32Fields(200000), 32, ""},
        {"FAT32 with version 1",
         [] {
             auto f = fat32Fields(200000);
             f.version = 1;
             return f;
         }(),
         0, "FAT variant contradicts its geometry"},
        {"FAT32 with root entries",
         [] {
             auto f = fat32Fields(200000);
             f.rootEntries = 16;
             return f;
         }(),
         0, "FAT variant contradicts its geometry"},
        {"FAT16 without root entries",
         [] {
             auto f = clusters1216(5000);
             f.rootEntries = 0;
             return f;
         }(),
         0, "FAT variant contradicts its geometry"},
        {"FAT32 mirroring off, FAT 1 active",
         [] {
             auto f = fat32Fields(200000);
             f.flags = 0x81;
             return f;
         }(),
         32, ""},
        {"FAT32 active FAT 2 of 2",
         [] {
             auto f = fat32Fields(200000);
             // Active FAT numbers start at 0, so with two FATs only 0 and 1 exist.
             f.flags = 0x82;
             return f;
         }(),
         0, "invalid active FAT index"},
        {"FAT32 root cluster 1",
         [] {
             auto f = fat32Fields(200000);
             // Cluster numbers start at 2, as the first two FAT entries describe no cluster.
             f.rootCluster = 1;
             return f;
         }(),
         0, "invalid FAT cluster number"},
        {"three FATs",
         [] {
             auto f = clusters1216(5000);
             f.fatCount = 3;
             return f;
         }(),
         0, "invalid FAT volume geometry"},
        {"no sectors per FAT",
         [] {
             auto f = fat32Fields(200000);
             f.sectorsPerFat32 = 0;
             return f;
         }(),
         0, "invalid FAT volume geometry"},
        {"more sectors than the volume",
         [] {
             auto f = fat32Fields(200000);
             // The volume passed to the parser below has 250,000 sectors.
             f.totalSectors32 = 300000;
             return f;
         }(),
         0, "invalid FAT volume geometry"},
        {"metadata fills the volume",
         [] {
             auto f = clusters1216(5000);
             // The volume has only 5,073 sectors in all, so nothing remains after the reserved
             // area.
             f.reservedSectors = 20000;
             return f;
         }(),
         0, "invalid FAT volume geometry"},
        {"no cluster",
         [] {
             auto f = clusters1216(5000);
             f.sectorsPerCluster = 128;
             // The metadata fits, but the 100 sectors left after it are fewer than the 128 of a
             // single cluster, so the count rounds down to zero.
             f.totalSectors16 = 1 + 2 * 40 + 32 + 100;
             f.sectorsPerFat16 = 40;
             return f;
         }(),
         0, "invalid FAT cluster count"},
        {"FAT too short",
         [] {
             auto f = clusters1216(5000);
             // Ten sectors hold 2,560 two-byte entries, while the shorter FATs leave room for
             // 5,020 clusters, which need 5,022.
             f.sectorsPerFat16 = 10;
             return f;
         }(),
         0, "FAT is too short for its cluster count"},
        {"512-byte sectors of 3 bytes each",
         [] {
             auto f = clusters1216(5000);
             f.bytesPerSector = 3;
             return f;
         }(),
         0, "this volume is not supported by the FAT reader"},
        {"no reserved sector",
         [] {
             auto f = clusters1216(5000);
             f.reservedSectors = 0;
             return f;
         }(),
         0, "this volume is not supported by the FAT reader"},
        {"three sectors per cluster",
         [] {
             auto f = clusters1216(5000);
             f.sectorsPerCluster = 3;
             return f;
         }(),
         0, "this volume is not supported by the FAT reader"},
    };
    const std::uint64_t volume = 250000ull * 512;
    for (const auto& c : cases) {
        const Bytes sector = bootSector(c.fields);
        FatGeometry g;
        // g lives outside the lambda so that the width can be checked afterwards; a refused sector
        // leaves nothing to compare, hence the test on c.width.
        EXPECT_EQ(errorOf([&] { g = parseFatGeometry(sector, volume); }), c.error) << c.what;
        if (c.width != 0) {
            EXPECT_EQ(g.fatWidth, c.width) << c.what;
        }
    }
    // The sector itself is valid, but a volume of 511 bytes cannot even hold it.
    EXPECT_EQ(errorOf([] { parseFatGeometry(bootSector(clusters1216(5000)), 511); }),
              "FAT metadata outside its volume");
    Bytes unsigned_ = bootSector(clusters1216(5000));
    unsigned_[510] = 0;
    EXPECT_FALSE(isFatBootSector(unsigned_));
}

TEST(FatGeometry, OffsetsOfTheFatRootAndClusters) {
    BootFields f = clusters1216(5000);
    f.reservedSectors = 4;
    // Three more reserved sectors need three more in total to keep the cluster count at exactly
    // 5,000.
    f.totalSectors16 = static_cast<std::uint16_t>(f.totalSectors16 + 3);
    const FatGeometry g = parseFatGeometry(bootSector(f), 20000 * 512);
    // With 20 sectors per FAT the FAT starts at byte 2,048, the root directory at 22,528 and the
    // clusters at 38,912.
    EXPECT_EQ(g.activeFatOffset, 4u * 512);
    EXPECT_EQ(g.fatLength, f.sectorsPerFat16 * 512u);
    EXPECT_EQ(g.rootDirectoryOffset, (4u + 2u * f.sectorsPerFat16) * 512);
    EXPECT_EQ(g.dataOffset, g.rootDirectoryOffset + 512u * 32);
    EXPECT_EQ(g.clusterCount, 5000u);
    EXPECT_TRUE(g.isValidCluster(2));
    // Numbering starts at 2, so 5,000 clusters end at 5,001, not 5,000.
    EXPECT_TRUE(g.isValidCluster(5001));
    EXPECT_FALSE(g.isValidCluster(5002));
    EXPECT_FALSE(g.isValidCluster(1));

    BootFields f32 = fat32Fields(200000);
    f32.flags = 0x81;
    const FatGeometry g32 = parseFatGeometry(bootSector(f32), 200000ull * 512);
    EXPECT_EQ(g32.activeFatOffset, (32u + f32.sectorsPerFat32) * 512);  // the second FAT
    EXPECT_EQ(g32.rootCluster, 2u);
}

TEST(FatTable, EntriesAndWhatTheyMeanForAChain) {
    // FAT12 packs two entries in three bytes: 0xABC for cluster 2, 0x123 for cluster 3.
    const std::uint8_t fat12[] = {0xBC, 0x3A, 0x12};
    // Cluster n starts at byte n + n / 2 in FAT12, so clusters 2 and 3 share byte 4.
    EXPECT_EQ(fatEntryPosition(12, 2), 3u);
    EXPECT_EQ(fatEntryPosition(12, 3), 4u);
    // The pointer addresses the entry's own first byte, not the start of the FAT. Cluster 2 takes
    // the low 12 bits of 0x3ABC; cluster 3, one byte further on, takes the high 12 bits of 0x123A.
    EXPECT_EQ(fatEntryValue(12, 2, fat12), 0xABCu);
    EXPECT_EQ(fatEntryValue(12, 3, fat12 + 1), 0x123u);
    const std::uint8_t fat32[] = {0x05, 0x00, 0x00, 0xF0};
    EXPECT_EQ(fatEntryValue(32, 2, fat32), 5u);  // the top four bits are reserved
    EXPECT_EQ(fatEntryPosition(16, 7), 14u);
    EXPECT_EQ(fatEntryPosition(32, 7), 28u);

    FatGeometry g;
    // Valid clusters are 2 to 1001 (0x3E9), so 0x3EA is the first number past the end. An
    // end-of-chain mark yields 0, which can never be a real cluster.
    g.clusterCount = 1000;
    const struct {
        std::uint32_t width;
        std::uint32_t value;
        std::uint32_t next;
        const char* error;
    } cases[] = {
        {12, 0xFF8, 0, ""},
        {12, 0xFFF, 0, ""},
        {12, 0xFF7, 0, "free, reserved or bad cluster in FAT chain"},
        {12, 0xFF0, 0, "free, reserved or bad cluster in FAT chain"},
        {12, 0xFEF, 0, "invalid FAT cluster number"},
        {12, 0x3E9, 1001, ""},
        {12, 0x3EA, 0, "invalid FAT cluster number"},
        {16, 0xFFF8, 0, ""},
        {16, 0xFFF0, 0, "free, reserved or bad cluster in FAT chain"},
        {16, 0xFFEF, 0, "invalid FAT cluster number"},
        {32, 0x0FFFFFF8, 0, ""},
        {32, 0x0FFFFFF7, 0, "free, reserved or bad cluster in FAT chain"},
        {32, 2, 2, ""},
        {32, 1, 0, "free, reserved or bad cluster in FAT chain"},
        {32, 0, 0, "free, reserved or bad cluster in FAT chain"},
    };
    for (const auto& c : cases) {
        g.fatWidth = c.width;
        // Reset for each case, so an entry that is refused must leave 0 here.
        std::uint32_t next = 0;
        EXPECT_EQ(errorOf([&] { next = nextClusterFromEntry(g, c.value); }), c.error) << c.width << " " << c.value;
        EXPECT_EQ(next, c.next) << c.width << " " << c.value;
    }
}

TEST(FatNames, ShortNamesAndLongNameUnits) {
    // Names are padded with spaces to 8 bytes and extensions to 3; trailing padding is dropped but
    // inner spaces stay. A leading 0x05 stands for 0xE5, which would otherwise mark a deleted
    // entry. Bytes outside printable ASCII become %XX, and a literal percent sign becomes %25 to
    // keep the result unambiguous.
    const struct {
        const char* bytes;
        bool lower;
        const char* shown;
    } shortNames[] = {
        {"NAME    ", true, "name"},
        {"TXT", true, "txt"},
        {"NAME    ", false, "NAME"},
        {"\x05"
         "ABC    ",
         false, "%E5ABC"},
        {"A\x80"
         "B     ",
         false, "A%80B"},
        {"50%     ", false, "50%25"},
        {"A\x7F"
         "      ",
         false, "A%7F"},
        {"        ", false, ""},
        {"a b     ", false, "a b"},
    };
    for (const auto& c : shortNames) {
        const std::string_view bytes = c.bytes;
        EXPECT_EQ(renderShortName(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), c.lower), c.shown)
            << c.bytes;
    }
    // A surrogate without its partner, whether at the end, on its own or before an ordinary
    // letter, makes the whole name decode to an empty string instead of a partial one.
    const struct {
        std::u16string units;
        const char* utf8;
    } longNames[] = {
        {u"", ""},
        {u"caf\u00e9", "caf\xC3\xA9"},
        {std::u16string{0xD83D, 0xDE00}, "\xF0\x9F\x98\x80"},
        {std::u16string{u'a', 0xD83D}, ""},
        {std::u16string{u'a', 0xDE00, u'b'}, ""},
        {std::u16string{0xD83D, u'b'}, ""},
    };
    for (const auto& c : longNames) EXPECT_EQ(decodeUtf16Name(c.units), c.utf8);
    // The checksum of "README  TXT" as Windows and mtools write it in every long-name entry.
    EXPECT_EQ(shortNameChecksum(reinterpret_cast<const std::uint8_t*>("README  TXT")), 0x73);
}

// An image of zeros except for a few pieces of bytes at given offsets.
class SparseImage final : public image::ImageSource {
public:
    SparseImage(std::uint64_t size, std::vector<std::pair<std::uint64_t, Bytes>> pieces)
        : ImageSource(size, {}), pieces_(std::move(pieces)) {}
    // Zeroes the whole request, then lays over it the piece bytes that fall inside, so a read may
    // start or end in the middle of a piece. Where pieces overlap, the later one wins. Only the
    // pieces occupy memory, which makes images of gigabytes affordable.
    void read(std::uint64_t offset, std::uint8_t* destination, std::uint64_t length) override {
        std::fill_n(destination, length, 0);
        for (const auto& [at, bytes] : pieces_) {
            for (std::uint64_t i = 0; i < bytes.size(); ++i) {
                if (at + i >= offset && at + i < offset + length) destination[at + i - offset] = bytes[i];
            }
        }
    }

private:
    std::vector<std::pair<std::uint64_t, Bytes>> pieces_;
};

Bytes le32(std::uint32_t value) {
    Bytes b(4);
    put32(b, 0, value);
    return b;
}

TEST(FatGeometry, TheStepBudgetGrowsWithTheClusterCount) {
    // A FAT32 volume of 1,200,000 sectors (more than 1,100,000 clusters): a catalogue pass over
    // it may take more than 2,000,000 steps, and its budget is 4 x (clusters + 2).
    SparseImage image(1200000ull * 512, {{0, bootSector(fat32Fields(1200000))},
                                         {32 * 512 + 8, le32(0x0FFFFFFF)}});  // cluster 2: end of chain
    FatReader reader(image, {1, 0, image.size(), "FAT"});
    // Here 1,181,216 clusters give a budget of 4,724,872 steps.
    const std::uint64_t budget = 4 * (std::uint64_t{reader.geometry().clusterCount} + 2);
    ASSERT_GT(budget, 4000000u);
    std::uint64_t steps = 0;
    for (; steps < budget; ++steps) {
        // Asking for the same cluster each time shows that the budget counts calls, not distinct
        // clusters. A return other than 0 ends the loop early and fails the comparison below.
        if (reader.nextCluster(2) != 0) break;
    }
    EXPECT_EQ(steps, budget);
    // The budget was used up exactly, so this one further call is the first to be refused.
    EXPECT_EQ(errorOf([&] { reader.nextCluster(2); }), "FAT traversal exceeds the reader limit");
}

}  // namespace
}  // namespace ovl::fs::fat

namespace ovl::fs::fat {
namespace {

TEST(FatGeometry, AllocationMapOfAFatLongerThanOneImageRead) {
    // 4,400,000 sectors: about 4.36 million clusters, a FAT of about 17 MiB.
    const BootFields f = fat32Fields(4400000);
    const std::uint64_t fat = 32 * 512;
    // At four bytes per entry it sits at byte 12,000,000 of the FAT.
    const std::uint64_t far = 3000000;  // its entry lies past the first 8 MiB of the FAT
    SparseImage image(4400000ull * 512, {{0, bootSector(f)},
                                         {fat + 8, le32(0x0FFFFFFF)},
                                         {fat + 4 * far, le32(0x0FFFFFF7)},
                                         {fat + 4 * (far + 1), le32(far + 2)},
                                         {fat + 4 * (far + 2), le32(0x0FFFFFF8)}});
    FatReader reader(image, {1, 0, image.size(), "FAT"});
    const FatGeometry& g = reader.geometry();
    // Guards the premise of the test: the FAT must need at least three reads, or the map would not
    // be built across read boundaries.
    ASSERT_GT(g.fatLength, image::kMaxImageRead * 2);
    // Adjoining used clusters merge into one range, and the metadata merges with cluster 2 right
    // after it. The three entries from far onwards are non-zero and so count as used, although no
    // directory refers to them; all other clusters have zero entries and are free.
    const std::vector<sources::BadRegion> expected = {
        {0, g.dataOffset + 512},               // the metadata and cluster 2, the root folder
        {reader.clusterOffset(far), 3 * 512},  // a bad cluster counts as used
    };
    EXPECT_EQ(reader.allocatedRanges(), expected);
}

}  // namespace
}  // namespace ovl::fs::fat
