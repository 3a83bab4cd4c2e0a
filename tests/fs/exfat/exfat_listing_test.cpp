// Listing and mapping files of exFAT volumes built on a blank mkfs.exfat volume: sound ones that
// fsck.exfat accepts, then entry sets, chains and bitmap bits damaged one at a time.
#include <gtest/gtest.h>

#include <algorithm>

#include <functional>

#include "core/digest.h"
#include "fs/exfat/exfat_checksums.h"
#include "fs/exfat/exfat_directory.h"
#include "fs/exfat/exfat_reader.h"
#include "fs/exfat/exfat_test_volume.h"
#include "image/allocated_ranges.h"
#include "test_support/error_text.h"
#include "test_support/memory_image_source.h"
#include "test_support/volume_walk.h"

namespace ovl::fs::exfat {
namespace {

using test::errorOf;
using test::ExfatTestVolume;
using test::MemoryImageSource;

// The i / 4096 term keeps clusters apart: i * 7 alone repeats every 256 bytes, so each 4,096-byte
// cluster would hold the same bytes and a layout that swapped two of them would still compare
// equal. With seed 1, byte 0 is 1 and byte 4096 is 2.
std::vector<std::uint8_t> pattern(std::size_t length, std::uint8_t seed) {
    std::vector<std::uint8_t> bytes(length);
    for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + seed + i / 4096);
    return bytes;
}

// A reader over a copy of the volume's bytes, the image kept beside it.
struct Opened {
    // The reader checks the volume's metadata while it is being constructed, so building an Opened
    // over a damaged root throws. Tests that expect that wrap the construction itself in errorOf;
    // the others build it outside, which also asserts that opening succeeds.
    explicit Opened(const ExfatTestVolume& volume, std::vector<sources::BadRegion> unreadable = {})
        : image(volume.bytes, std::move(unreadable)), reader(image, {1, 0, volume.bytes.size(), "exFAT"}) {}
    // Must stay declared before the reader: members are initialised in declaration order, and the
    // reader starts reading from this image in its own constructor.
    MemoryImageSource image;
    ExfatReader reader;
};

// The sound volume of these tests: files in a FAT chain with holes, in one run, empty, with a
// valid length short of their size, and a folder.
struct Sample {
    // Writes straight into the given volume, so tests that damage something copy the volume after
    // building the sample. The order of the calls is the order of the root's entries, which the
    // listing test compares name by name.
    explicit Sample(ExfatTestVolume& v) : volume(v) {
        spacer = v.addFile(v.rootCluster, u"spacer.bin", pattern(4096, 9));
        // The last argument spaces the chain two clusters apart: the file occupies first, first +
        // 2, first + 4 and first + 6. Tests below edit the FAT and the bitmap at those numbers.
        fragmented = v.addFile(v.rootCluster, u"fragmented.bin", pattern(3 * 4096 + 100, 1), false, 2);
        run = v.addFile(v.rootCluster, u"run.bin", pattern(2 * 4096 + 5, 2), true);
        v.addFile(v.rootCluster, u"empty.txt", {});
        // Three clusters written, only the first 5,000 bytes valid; and one with nothing valid.
        tail = v.addFile(v.rootCluster, u"valid part.bin", pattern(3 * 4096, 3));
        // The stream entry is the second 32-byte entry of the set, and its valid length sits at
        // byte 8. The size at byte 24 stays 12,288.
        core::storeLe64(&v.bytes[tail + 32 + 8], 5000);
        // The set checksum covers the stream entry, so without resealing the reader would refuse
        // the set before looking at the valid length.
        v.sealSet(tail);
        const std::uint32_t blank = v.allocate(2);
        // After the first cluster come the valid length, 0, and then the size, 8,192. Both
        // clusters are allocated and chained though no byte of them is valid.
        v.addEntry(v.rootCluster, {u"nothing valid.bin", 0x20, blank, 0, 2 * 4096, false});
        folder = v.addFolder(v.rootCluster, u"Folder");
        inner = v.addFile(folder, u"inner \u00e9.txt", pattern(10, 4));
    }
    ExfatTestVolume& volume;
    // Byte offsets of the entry sets within the volume's bytes. Being offsets and not pointers,
    // they hold equally in every copy made of the volume.
    std::uint64_t spacer = 0, fragmented = 0, run = 0, tail = 0, inner = 0;
    // A cluster number, unlike the offsets above: it goes to clusterOffset, setAllocated and
    // addFile.
    std::uint32_t folder = 0;
};

TEST(ExfatListing, ASoundVolumeListsAndMapsEveryFile) {
    OVL_EXFAT_VOLUME_OR_SKIP(volume);
    Sample sample(volume);
    // Asking fsck.exfat first separates the two sides: if this passes, a later mismatch lies with
    // the reader and not with how the sample was built.
    ASSERT_EQ(volume.fsckComplaint(), "");
    Opened opened(volume);
    ExfatReader& reader = opened.reader;

    std::vector<std::string> names;
    for (const fs::ImageFile& f : reader.list(reader.resolve(""))) names.push_back(f.path);
    // Entries come in directory order, not sorted, and the file inside Folder is absent because a
    // listing does not descend.
    EXPECT_EQ(names, (std::vector<std::string>{"spacer.bin", "fragmented.bin", "run.bin", "empty.txt", "valid part.bin",
                                               "nothing valid.bin", "Folder"}));

    const fs::ImageFile fragmented = reader.resolve("fragmented.bin");
    EXPECT_FALSE(fragmented.contiguous);
    EXPECT_EQ(fragmented.size, 3 * 4096u + 100);
    EXPECT_EQ(fragmented.fatDate, ExfatTestVolume::kDate);
    EXPECT_EQ(fragmented.fatTime, ExfatTestVolume::kTime);
    EXPECT_EQ(fragmented.fatAttributes, 0x20);
    fs::FileLayout layout = reader.layout(fragmented);
    // 12,388 bytes need four clusters, the last holding 100 bytes. No two are neighbours, so no
    // segments can be joined.
    ASSERT_EQ(layout.segments.size(), 4u);  // one per cluster, every other cluster
    for (std::size_t i = 1; i < 4; ++i) {
        // The step is 8,192 bytes: the cluster itself and the one skipped after it.
        EXPECT_EQ(layout.segments[i].imageOffset, layout.segments[i - 1].imageOffset + 2 * 4096);
    }
    EXPECT_EQ(test::layoutBytes(opened.image, layout), pattern(3 * 4096 + 100, 1));
    EXPECT_EQ(layout.state, "intact");

    const fs::ImageFile run = reader.resolve("run.bin");
    EXPECT_TRUE(run.contiguous);
    EXPECT_EQ(test::layoutBytes(opened.image, reader.layout(run)), pattern(2 * 4096 + 5, 2));

    const fs::ImageFile empty = reader.resolve("empty.txt");
    // An empty file owns no cluster, so it has no place on the volume to be identified by.
    EXPECT_EQ(empty.identity, 0u);
    EXPECT_TRUE(reader.layout(empty).segments.empty());

    // Past the valid length the file reads as zeros: one sparse tail, and still intact.
    layout = reader.layout(reader.resolve("valid part.bin"));
    // Valid length 5,000 gives 4,096 bytes from the first cluster, 904 from the second, then one
    // sparse segment.
    ASSERT_EQ(layout.segments.size(), 3u);
    EXPECT_EQ(layout.segments[1].length, 5000u - 4096);
    EXPECT_TRUE(layout.segments[2].sparse);
    // The sparse part begins in the middle of the second cluster, at 5,000, and covers the
    // remaining 7,288 bytes in one piece even though they span two clusters.
    EXPECT_EQ((std::pair{layout.segments[2].fileOffset, layout.segments[2].length}),
              (std::pair{5000ul, 3 * 4096ul - 5000}));
    std::vector<std::uint8_t> expected = pattern(3 * 4096, 3);
    // The clusters still hold pattern bytes past 5,000, so a layout that ignored the valid length
    // would return those and fail the comparison.
    std::fill(expected.begin() + 5000, expected.end(), 0);
    EXPECT_EQ(test::layoutBytes(opened.image, layout), expected);
    EXPECT_EQ(layout.state, "intact");
    layout = reader.layout(reader.resolve("nothing valid.bin"));
    // With a valid length of 0 there is no data segment in front, not even an empty one; the whole
    // size is sparse.
    ASSERT_EQ(layout.segments.size(), 1u);
    EXPECT_TRUE(layout.segments[0].sparse);
    EXPECT_EQ(layout.segments[0].length, 2 * 4096u);
    EXPECT_EQ(layout.state, "intact");

    const fs::ImageFile folder = reader.resolve("Folder");
    EXPECT_TRUE(folder.directory);
    EXPECT_EQ(folder.fatAttributes, 0x10);
    // A folder has clusters of its own, but they are not offered as file content.
    EXPECT_EQ(reader.layout(folder).segments.size(), 0u);
    EXPECT_EQ(reader.resolve("Folder/inner \u00e9.txt").size, 10u);
    // Lookup is exact in case, although two names differing only in case cannot share a folder.
    // The last error names the component that is not a directory, not the whole path asked for.
    const struct {
        const char* path;
        const char* error;
    } failures[] = {
        {"folder", "path not found; use the spelling returned by browse: folder"},
        {"Folder/INNER \u00e9.txt", "path not found; use the spelling returned by browse: Folder/INNER \u00e9.txt"},
        {"run.bin/x", "path is not a directory: run.bin"},
    };
    for (const auto& f : failures) EXPECT_EQ(errorOf([&] { reader.resolve(f.path); }), f.error) << f.path;
    // Property values are decimal text, so attribute 0x20 appears as "32".
    const fs::EntryProperties properties = {{"fat_modified_date", std::to_string(ExfatTestVolume::kDate)},
                                            {"fat_modified_time", std::to_string(ExfatTestVolume::kTime)},
                                            {"fat_attributes", "32"}};
    EXPECT_EQ(reader.properties(run), properties);
}

TEST(ExfatListing, AllocatedRangesAreTheSystemAreaAndTheBitmapsClusters) {
    OVL_EXFAT_VOLUME_OR_SKIP(volume);
    Sample sample(volume);
    // Byte 52 of a set is the first cluster: 32 for the file entry plus 20 within the stream
    // entry. The file's entry stays in place, so this also shows that the map follows the bitmap
    // and not the directory.
    volume.setAllocated(core::loadLe32(&volume.bytes[sample.spacer + 52]), false);  // a hole in the map
    Opened opened(volume);
    // Everything before the cluster heap, boot region and FAT included, counts as in use without a
    // bitmap bit of its own.
    std::vector<sources::BadRegion> expected{{0, volume.heapOffset}};
    // Cluster numbers start at 2, so the last one is clusterCount + 1.
    for (std::uint32_t c = 2; c < volume.clusterCount + 2; ++c) {
        if (volume.isAllocated(c)) expected.push_back({volume.clusterOffset(c), 4096});
    }
    const std::vector<sources::BadRegion> ranges = opened.reader.allocatedRanges();
    EXPECT_EQ(ranges, image::mergeAllocatedRanges(expected));
    // Guards the comparison above: the freed spacer cluster has to split the map, otherwise a
    // single range over everything would prove little.
    EXPECT_GE(ranges.size(), 2u);
    // Inside a partition the map is in image offsets.
    std::vector<std::uint8_t> disk(1 << 20);
    // The volume now starts 1 MiB into the image, behind zeros.
    disk.insert(disk.end(), volume.bytes.begin(), volume.bytes.end());
    MemoryImageSource image(std::move(disk));
    ExfatReader inside(image, {1, 1 << 20, volume.bytes.size(), "exFAT"});
    // Only the offset shifts; the first range keeps the length it had when the volume began at 0.
    EXPECT_EQ(inside.allocatedRanges().front(), (sources::BadRegion{1 << 20, ranges.front().length}));
}

// Each case damages one set in a fresh copy and expects the listing of Folder to throw instead of
// returning the remaining entries. The set is three entries long: file entry at 0, stream entry at
// 32, and one name entry at 64, since the 11 units of the name fit in the 15 that an entry holds.
TEST(ExfatListing, OneDamagedEntrySetFailsTheWholeDirectory) {
    OVL_EXFAT_VOLUME_OR_SKIP(volume);
    Sample sample(volume);
    // The set of "Folder/inner é.txt" (the root's sets are checked at opening already).
    const std::uint64_t set = sample.inner;
    using Edit = std::function<void(ExfatTestVolume&)>;
    // Recomputes the set checksum after the edit, so the reader gets past that check and reaches
    // the one the case is about. The returned lambda copies the edit and the offset because it
    // outlives this call.
    const auto sealed = [&](Edit edit) {
        return [=](ExfatTestVolume& v) {
            edit(v);
            v.sealSet(set);
        };
    };
    // Three of the edits are unsealed on purpose: the first is there to break the checksum, and
    // the two that change the primary's type are refused before a file checksum matters. A count
    // of 200 means 201 entries or 6,432 bytes, more than a 4,096-byte cluster holds. A name length
    // of 16 is one unit more than the single name entry can supply.
    const struct {
        const char* what;
        Edit edit;
        const char* error;
    } cases[] = {
        {"name byte edited", [&](ExfatTestVolume& v) { v.bytes[set + 66] ^= 1; }, "exFAT file entry checksum mismatch"},
        {"name hash", sealed([&](ExfatTestVolume& v) { v.bytes[set + 36] ^= 1; }), "exFAT name hash mismatch"},
        {"one secondary", sealed([&](ExfatTestVolume& v) { v.bytes[set + 1] = 1; }), "truncated exFAT file entry set"},
        {"set past the directory", sealed([&](ExfatTestVolume& v) { v.bytes[set + 1] = 200; }),
         "truncated exFAT file entry set"},
        {"no stream entry", sealed([&](ExfatTestVolume& v) { v.bytes[set + 32] = 0xC2; }),
         "invalid exFAT stream entry"},
        {"allocation not possible", sealed([&](ExfatTestVolume& v) { v.bytes[set + 33] &= ~1; }),
         "invalid exFAT stream entry"},
        {"name length 0", sealed([&](ExfatTestVolume& v) { v.bytes[set + 35] = 0; }), "invalid exFAT stream entry"},
        {"name longer than its entries", sealed([&](ExfatTestVolume& v) { v.bytes[set + 35] = 16; }),
         "truncated exFAT filename"},
        {"name entry of another type", sealed([&](ExfatTestVolume& v) { v.bytes[set + 64] = 0xC2; }),
         "invalid exFAT filename entry"},
        {"name entry flags", sealed([&](ExfatTestVolume& v) { v.bytes[set + 65] = 1; }),
         "invalid exFAT filename entry"},
        {"critical secondary after the name", sealed([&](ExfatTestVolume& v) {
             // The count goes from 2 to 3, which draws the free slot at byte 96, just after the
             // name entry, into the set.
             v.bytes[set + 1] += 1;
             v.bytes[set + 96] = 0xC2;
         }),
         "unsupported critical exFAT secondary entry"},
        {"valid length past the size", sealed([&](ExfatTestVolume& v) { v.bytes[set + 32 + 15] = 1; }),
         "invalid exFAT stream lengths"},
        {"size past the heap", sealed([&](ExfatTestVolume& v) { v.bytes[set + 32 + 31] = 1; }),
         "invalid exFAT stream lengths"},
        {"first cluster outside the heap", sealed([&](ExfatTestVolume& v) { core::storeLe32(&v.bytes[set + 52], 1); }),
         "invalid exFAT cluster"},
        {"contiguous run past the heap", sealed([&](ExfatTestVolume& v) {
             // Bit 1 marks the stream as one run without a FAT chain. Starting at cluster
             // clusterCount, three clusters would end at clusterCount + 2, one past the last
             // cluster of the heap, while the first cluster taken alone is valid.
             v.bytes[set + 33] |= 2;
             core::storeLe32(&v.bytes[set + 52], v.clusterCount);
             core::storeLe64(&v.bytes[set + 56], 3 * 4096);
         }),
         "exFAT contiguous stream outside heap"},
        {"unknown critical primary", [&](ExfatTestVolume& v) { v.bytes[set] = 0x86; },
         "unsupported critical exFAT directory entry"},
        {"benign primary past the directory",
         [&](ExfatTestVolume& v) {
             // Without the critical meaning the entry may be skipped, but its count still has to
             // fit in the directory.
             v.bytes[set] = 0xA1;
             v.bytes[set + 1] = 200;
         },
         "truncated benign exFAT entry"},
    };
    for (const auto& c : cases) {
        ExfatTestVolume edited = volume;
        c.edit(edited);
        Opened opened(edited);
        // Resolving Folder reads only the root, which is undamaged, so the error comes from
        // listing the folder itself.
        EXPECT_EQ(errorOf([&] { opened.reader.list(opened.reader.resolve("Folder")); }), c.error) << c.what;
    }
    // A benign primary set that fits is skipped with its secondaries.
    ExfatTestVolume benign = volume;
    // The count of 2 remains, so the stream and name entries go with it; read as primaries they
    // would be refused. The set is not resealed, and listing it succeeds: the file checksum is not
    // applied to a set of this type.
    benign.bytes[set] = 0xA1;
    Opened opened(benign);
    EXPECT_TRUE(opened.reader.list(opened.reader.resolve("Folder")).empty());
}

TEST(ExfatListing, NamesAreStrictUtf16UniqueWithoutCaseAndSafe) {
    OVL_EXFAT_VOLUME_OR_SKIP(volume);
    // The first pair differs as stored and collides only after up-casing. A surrogate without its
    // partner is refused from either half, and the last case shows that a shared prefix or a
    // proper surrogate pair is fine.
    const struct {
        std::vector<std::u16string> names;
        const char* error;
    } cases[] = {
        {{u"Readme.txt", u"README.TXT"}, "unsafe or ambiguous exFAT filename"},
        {{std::u16string(u"lone \xD800 high")}, "invalid UTF-16 exFAT name"},
        {{std::u16string(u"lone \xDC00 low")}, "invalid UTF-16 exFAT name"},
        {{u"readme.txt", u"Readme.txt.bak", u"\U0001F600 \u00e9"}, ""},
    };
    for (const auto& c : cases) {
        ExfatTestVolume edited = volume;
        // The files are empty, so nothing but the names can cause a refusal.
        for (const std::u16string& name : c.names) edited.addFile(edited.rootCluster, name, {});
        Opened opened(edited);
        EXPECT_EQ(errorOf([&] { opened.reader.list(opened.reader.resolve("")); }), c.error) << c.names.size();
        // Only accepted names are put to fsck.exfat; the others are malformed on purpose.
        if (*c.error == '\0') {
            EXPECT_EQ(edited.fsckComplaint(), "");
        }
    }
    // The surrogate pair becomes one four-byte UTF-8 sequence, not two three-byte ones.
    EXPECT_EQ(decodeExfatName(u"\U0001F600 \u00e9"), "\xF0\x9F\x98\x80 \xC3\xA9");
    // A right-to-left override or a C1 control is listed escaped, never raw; a name that cannot be a
    // file name here is escaped rather than losing its folder; and a name that reads as an escape
    // has its '%' escaped, so each shown name maps back to its own entry.
    const struct {
        // Escapes are written per UTF-8 byte: U+202E is E2 80 AE, so it shows as %E2%80%AE. A '%'
        // is itself escaped only where two hex digits follow, which is why "50%.txt" stays as it
        // is. For ".." and "con" one character is enough to make the name usable.
        std::u16string stored;
        const char* shown;
    } shownNames[] = {
        {u"photo\u202Egpj.exe", "photo%E2%80%AEgpj.exe"},
        {u"bell\u0085", "bell%C2%85"},
        {u"\u202Eevil.txt", "%E2%80%AEevil.txt"},
        {u"%E2%80%AEevil.txt", "%25E2%2580%25AEevil.txt"},
        {u"50%.txt", "50%.txt"},
        {u"a:b", "a%3Ab"},
        {u"..", ".%2E"},
        {u"con", "%63on"},
    };
    ExfatTestVolume escaped = volume;
    // All of them share one folder, so the real override and the name that merely spells its
    // escape must come out different.
    for (const auto& name : shownNames) escaped.addFile(escaped.rootCluster, name.stored, {});
    Opened opened(escaped);
    std::vector<std::string> paths;
    for (const fs::ImageFile& file : opened.reader.list(opened.reader.resolve(""))) paths.push_back(file.path);
    for (const auto& name : shownNames) {
        // A count of exactly 1 also rules out two stored names being shown alike.
        EXPECT_EQ(std::count(paths.begin(), paths.end(), name.shown), 1) << name.shown;
    }
}

TEST(ExfatListing, EmptyStreamsAndFoldersMustHaveConsistentLengths) {
    OVL_EXFAT_VOLUME_OR_SKIP(volume);
    // Allocated before the copies are made, so every case starts with the same chain of two
    // clusters, whether its entry uses it or not.
    const std::uint32_t cluster = volume.allocate(2);
    const struct {
        const char* what;
        // The fields are name, attributes, first cluster, valid length, size and the NoFatChain
        // flag. A folder needs a size that is a whole, non-zero number of clusters and a valid
        // length equal to it; 0, 100 and 4,096 of 8,192 each break one part of that.
        test::ExfatTestFile file;
        const char* error;
    } cases[] = {
        {"empty and NoFatChain", {u"a", 0x20, 0, 0, 0, true}, "invalid exFAT stream lengths"},
        {"empty with a first cluster", {u"a", 0x20, cluster, 0, 0, false}, "invalid exFAT stream lengths"},
        {"empty folder", {u"a", 0x10, 0, 0, 0, false}, "invalid exFAT stream lengths"},
        {"folder of part of a cluster", {u"a", 0x10, cluster, 100, 100, false}, "invalid exFAT stream lengths"},
        {"folder with a short valid length", {u"a", 0x10, cluster, 4096, 8192, false}, "invalid exFAT stream lengths"},
        {"folder of two clusters", {u"a", 0x10, cluster, 8192, 8192, false}, ""},
    };
    for (const auto& c : cases) {
        ExfatTestVolume edited = volume;
        edited.addEntry(edited.rootCluster, c.file);
        // Built outside errorOf, so the volume has to open in spite of the bad entry; the refusal
        // comes when the root is listed.
        Opened opened(edited);
        EXPECT_EQ(errorOf([&] { opened.reader.list(opened.reader.resolve("")); }), c.error) << c.what;
        if (*c.error == '\0') {
            EXPECT_EQ(edited.fsckComplaint(), "") << c.what;
        }
    }
}

// A folder is metadata, so damage to its chain or a volume-level entry inside it is an error and
// not a partial result. The label is put at byte 96 of the folder, the first slot after the three
// entries of its only file.
TEST(ExfatListing, SubdirectoriesAreTheirChainsAndHoldNoVolumeEntries) {
    OVL_EXFAT_VOLUME_OR_SKIP(volume);
    Sample sample(volume);
    const struct {
        const char* what;
        std::function<void(ExfatTestVolume&)> edit;
        const char* error;
    } cases[] = {
        {"a volume label", [&](ExfatTestVolume& v) { v.bytes[v.clusterOffset(sample.folder) + 96] = 0x83; },
         "unsupported critical exFAT directory entry"},
        {"cluster free in the bitmap", [&](ExfatTestVolume& v) { v.setAllocated(sample.folder, false); },
         "unallocated cluster in exFAT stream"},
    };
    for (const auto& c : cases) {
        ExfatTestVolume edited = volume;
        c.edit(edited);
        Opened opened(edited);
        EXPECT_EQ(errorOf([&] { opened.reader.list(opened.reader.resolve("Folder")); }), c.error) << c.what;
    }
    // A folder of two clusters whose chain points back at itself.
    ExfatTestVolume looping = volume;
    const std::uint32_t cluster = looping.allocate(2);
    // The size asks for two clusters, so the reader has to follow the FAT once and lands on the
    // cluster it has just read.
    looping.setFat(cluster, cluster);
    looping.addEntry(looping.rootCluster, {u"loop", 0x10, cluster, 8192, 8192, false});
    Opened opened(looping);
    EXPECT_EQ(errorOf([&] { opened.reader.list(opened.reader.resolve("loop")); }), "cyclic exFAT metadata chain");
}

// Unlike a folder's chain, a broken file chain does not throw: what was reached stays mapped, the
// rest becomes one missing segment, and the reason goes into the detail. With nothing mapped the
// state is "metadata-only", otherwise "partial".
TEST(ExfatListing, BrokenFileChainsEndTheLayoutWithAMissingTail) {
    OVL_EXFAT_VOLUME_OR_SKIP(volume);
    Sample sample(volume);
    const std::uint32_t first = core::loadLe32(&volume.bytes[sample.fragmented + 52]);
    const std::uint64_t size = 3 * 4096 + 100;
    // The chain runs first, first + 2, first + 4, first + 6. Ending or looping it at first + 2
    // leaves two clusters mapped, 8,192 bytes, and 4,196 missing. Zeroing the entry of first
    // leaves one, because the file's own entry already gives that cluster. An end mark that comes
    // before the size is covered counts as an invalid cluster.
    const struct {
        const char* what;
        std::function<void(ExfatTestVolume&)> edit;
        const char* state;
        const char* detail;
        std::uint64_t mapped;  // bytes mapped before the chain broke
    } cases[] = {
        {"first cluster free", [&](ExfatTestVolume& v) { v.setAllocated(first, false); }, "metadata-only",
         "unallocated cluster in exFAT stream", 0},
        {"chain ends early", [&](ExfatTestVolume& v) { v.setFat(first + 2, 0xFFFFFFFF); }, "partial",
         "invalid exFAT cluster", 2 * 4096},
        {"chain loops", [&](ExfatTestVolume& v) { v.setFat(first + 2, first); }, "partial", "cyclic exFAT file chain",
         2 * 4096},
        {"free FAT entry", [&](ExfatTestVolume& v) { v.setFat(first, 0); }, "partial", "invalid exFAT cluster", 4096},
        {"third cluster free", [&](ExfatTestVolume& v) { v.setAllocated(first + 4, false); }, "partial",
         "unallocated cluster in exFAT stream", 2 * 4096},
    };
    for (const auto& c : cases) {
        ExfatTestVolume edited = volume;
        c.edit(edited);
        Opened opened(edited);
        const fs::FileLayout layout = opened.reader.layout(opened.reader.resolve("fragmented.bin"));
        EXPECT_EQ(layout.state, c.state) << c.what;
        EXPECT_EQ(layout.detail, c.detail) << c.what;
        EXPECT_EQ(layout.gaps, (std::vector<sources::BadRegion>{{c.mapped, size - c.mapped}})) << c.what;
        // Stops the test here if there are no segments, since calling back() on an empty vector is
        // undefined.
        ASSERT_FALSE(layout.segments.empty()) << c.what;
        const fs::LayoutSegment& tail = layout.segments.back();
        EXPECT_TRUE(tail.missing) << c.what;
        // The missing segment has to agree with the gap, so segments and gaps together describe
        // the full size.
        EXPECT_EQ((std::pair{tail.fileOffset, tail.length}), (std::pair{c.mapped, size - c.mapped})) << c.what;
    }
}

// An image source that cancels the first read inside one range, as a cancelled archive read does.
class CancellingImageSource final : public image::ImageSource {
public:
    // The base class is initialised before the members, so the size is taken before the bytes are
    // moved away.
    CancellingImageSource(std::vector<std::uint8_t> bytes, sources::BadRegion trap)
        : ImageSource(bytes.size(), {}), bytes_(std::move(bytes)), trap_(trap) {}
    // Two half-open ranges overlap when each starts before the other ends: with a trap at 100 to
    // 104, a read of 8 bytes at 96 is caught and one starting at 104 is not. It throws before
    // copying anything. The caller must keep the read within the image, as the copy does not
    // check.
    void read(std::uint64_t offset, std::uint8_t* destination, std::uint64_t length) override {
        if (armed && offset < trap_.offset + trap_.length && trap_.offset < offset + length) {
            throw CancelledError("cancelled by user during a test");
        }
        std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset), length, destination);
    }
    // Off at first, so a reader can open the volume and resolve a path through the trapped range
    // before the test turns it on.
    bool armed = false;

private:
    std::vector<std::uint8_t> bytes_;
    sources::BadRegion trap_;
};

TEST(ExfatListing, UnreadableBytesAndCancellation) {
    OVL_EXFAT_VOLUME_OR_SKIP(volume);
    Sample sample(volume);
    const std::uint32_t first = core::loadLe32(&volume.bytes[sample.fragmented + 52]);

    // Unreadable bytes in the file's second cluster are a gap; the chain is still followed.
    Opened holed(volume, {{volume.clusterOffset(first + 2) + 10, 20}});
    fs::FileLayout layout = holed.reader.layout(holed.reader.resolve("fragmented.bin"));
    EXPECT_EQ(layout.state, "partial");
    // No detail, because the chain itself is whole; only content bytes are lost.
    EXPECT_EQ(layout.detail, "");
    // The gap is in file offsets: cluster first + 2 holds the file's bytes from 4,096, and the
    // hole starts 10 bytes into it.
    EXPECT_EQ(layout.gaps, (std::vector<sources::BadRegion>{{4096 + 10, 20}}));
    // Its FAT entry unreadable: the chain stops there.
    Opened fatHole(volume, {{volume.fatEntry(first + 2), 4}});
    layout = fatHole.reader.layout(fatHole.reader.resolve("fragmented.bin"));
    EXPECT_EQ(layout.detail, "filesystem metadata overlaps unreadable source bytes");
    // The second cluster is still mapped, as its number came from the readable entry of the first.
    // Where the third lies is unknown, so the gap is the last 4,196 bytes.
    EXPECT_EQ(layout.gaps, (std::vector<sources::BadRegion>{{2 * 4096, 4096 + 100}}));
    // Metadata is never read past unreadable bytes.
    EXPECT_EQ(errorOf([&] {
                  // One unreadable byte in the root's cluster is enough to stop the volume from
                  // opening.
                  Opened rootHole(volume, {{volume.clusterOffset(volume.rootCluster) + 5, 1}});
              }),
              "filesystem metadata overlaps unreadable source bytes");

    // A cancel during a layout's FAT reads ends it with the cancellation.
    CancellingImageSource image(volume.bytes, {volume.fatEntry(first), 4});
    ExfatReader reader(image, {1, 0, volume.bytes.size(), "exFAT"});
    const fs::ImageFile file = reader.resolve("fragmented.bin");
    // Armed only now, since opening and resolving must finish first.
    image.armed = true;
    // The cancellation has to leave layout as an exception. Handled like other failed FAT reads,
    // it would turn into a partial layout that looks like damage.
    EXPECT_THROW(reader.layout(file), CancelledError);
}

TEST(ExfatListing, TheChainStepBudgetCoversTheReadersWholeLife) {
    OVL_EXFAT_VOLUME_OR_SKIP(volume);
    Sample sample(volume);
    Opened opened(volume);
    ExfatReader& reader = opened.reader;
    // Both files are looked up while there are steps left, so the checks below exercise list and
    // layout alone.
    const fs::ImageFile folder = reader.resolve("Folder");
    const fs::ImageFile run = reader.resolve("run.bin");
    const std::uint32_t first = core::loadLe32(&volume.bytes[sample.fragmented + 52]);
    // A small volume has the 2,000,000-step floor; opening spent some of it.
    std::uint64_t spent = 0;
    while (errorOf([&] { reader.nextCluster(first); }).empty()) ++spent;
    EXPECT_GT(spent, 2000000u - 20);
    // Were opening not charged to the same budget, the count would be exactly 2,000,000.
    EXPECT_LT(spent, 2000000u);
    // Listing a folder has to walk its chain, so it throws once the budget is gone.
    EXPECT_EQ(errorOf([&] { reader.list(folder); }), "exFAT traversal exceeds reader limit");
    const fs::FileLayout layout = reader.layout(run);
    // A contiguous file draws on the budget too, though it has no FAT chain; layout reports the
    // limit in its detail instead of throwing.
    EXPECT_EQ(layout.detail, "exFAT traversal exceeds reader limit");
    EXPECT_EQ(layout.state, "metadata-only");
    // The root was read at opening and stays listable.
    EXPECT_EQ(reader.list(reader.resolve("")).size(), 7u);
}

}  // namespace
}  // namespace ovl::fs::exfat
