// The FAT reader on damaged volumes: real fixtures with bytes of their FAT, directories or boot
// sector edited, and unreadable ranges.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <tuple>

#include "base/tool_error.h"
#include "core/byte_order.h"
#include "files/image_catalog_builder.h"
#include "fs/fat/fat_fixtures.h"
#include "fs/fat/fat_reader.h"
#include "fs/fat/fat_table.h"
#include "image/memory_image_source.h"
#include "test_support/cancel_probe_clock.h"
#include "test_support/error_text.h"
#include "test_support/memory_image_source.h"
#include "test_support/temp_dir.h"

namespace ovl::fs::fat {
namespace {

using test::errorOf;
using test::MemoryImageSource;

using Bytes = std::vector<std::uint8_t>;

volumes::ImageVolume wholeVolume(const Bytes& bytes) { return {1, 0, bytes.size(), "FAT"}; }

void storeLe16(Bytes& bytes, std::uint64_t at, std::uint16_t value) {
    bytes[at] = static_cast<std::uint8_t>(value);
    bytes[at + 1] = static_cast<std::uint8_t>(value >> 8);
}

void storeLe32(Bytes& bytes, std::uint64_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Sets cluster n's entry in the active FAT of a whole-image FAT16 or FAT32 volume.
void setFatEntry(Bytes& bytes, const FatGeometry& g, std::uint64_t n, std::uint32_t value) {
    const std::uint64_t at = g.activeFatOffset + fatEntryPosition(g.fatWidth, n);
    if (g.fatWidth == 16) {
        storeLe16(bytes, at, static_cast<std::uint16_t>(value));
    } else {
        storeLe32(bytes, at, value);
    }
}

// Byte offset of the first 32-byte directory entry in [from, from + length) that starts with
// `prefix`.
std::uint64_t findEntry(const Bytes& bytes, std::uint64_t from, std::uint64_t length, const std::string& prefix) {
    for (std::uint64_t at = from; at + 32 <= from + length; at += 32) {
        if (std::equal(prefix.begin(), prefix.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at))) return at;
    }
    ADD_FAILURE() << "no entry " << prefix;
    return from;
}

TEST(FatDamage, BrokenDirectoryChainsFailTheListing) {
    OVL_FAT_FIXTURE_OR_SKIP(original, "fat16");
    MemoryImageSource probe(original);
    FatReader healthy(probe, wholeVolume(original));
    const FatGeometry g = healthy.geometry();
    const auto many = static_cast<std::uint32_t>(healthy.resolve("many").identity);
    const std::uint32_t second = healthy.nextCluster(many);
    const struct {
        const char* what;
        std::uint32_t value;  // the new entry of the folder's second cluster
        const char* error;
    } cases[] = {
        {"loops back to the first cluster", many, "cycle in FAT directory chain"},
        {"points past the last cluster", g.clusterCount + 2, "invalid FAT cluster number"},
        {"points at cluster 1", 1, "free, reserved or bad cluster in FAT chain"},
        {"is free", 0, "free, reserved or bad cluster in FAT chain"},
        {"is the bad-cluster mark", 0xFFF7, "free, reserved or bad cluster in FAT chain"},
    };
    for (const auto& c : cases) {
        Bytes bytes = original;
        setFatEntry(bytes, g, second, c.value);
        MemoryImageSource image(std::move(bytes));
        FatReader reader(image, wholeVolume(image.bytes()));
        EXPECT_EQ(errorOf([&] { reader.list(reader.resolve("many")); }), c.error) << c.what;
        EXPECT_EQ(errorOf([&] { reader.resolve("many/entry number 299.txt"); }), c.error) << c.what;
    }
}

TEST(FatDamage, BrokenFileChainsEndTheLayoutWithAGap) {
    OVL_FAT_FIXTURE_OR_SKIP(original, "fat16");
    MemoryImageSource probe(original);
    FatReader healthy(probe, wholeVolume(original));
    const FatGeometry g = healthy.geometry();
    const fs::ImageFile big = healthy.resolve("big.bin");
    const auto first = static_cast<std::uint32_t>(big.identity);
    const struct {
        const char* what;
        std::uint32_t value;  // the new entry of the file's first cluster
        const char* detail;
    } cases[] = {
        {"loops", first, "short or cyclic FAT file chain"},
        {"ends one cluster in", 0xFFFF, "short or cyclic FAT file chain"},
        {"points past the last cluster", g.clusterCount + 2, "invalid FAT cluster number"},
        {"is free", 0, "free, reserved or bad cluster in FAT chain"},
    };
    for (const auto& c : cases) {
        Bytes bytes = original;
        setFatEntry(bytes, g, first, c.value);
        MemoryImageSource image(std::move(bytes));
        FatReader reader(image, wholeVolume(image.bytes()));
        const fs::FileLayout layout = reader.layout(big);
        EXPECT_EQ(layout.detail, c.detail) << c.what;
        EXPECT_EQ(layout.state, "partial") << c.what;
        ASSERT_EQ(layout.segments.size(), 1u) << c.what;
        EXPECT_EQ(layout.segments[0].length, 512u);
        EXPECT_EQ(layout.gaps, (std::vector<sources::BadRegion>{{512, 5000 - 512}})) << c.what;
    }
}

TEST(FatDamage, AFileWithoutAUsableFirstClusterIsMetadataOnly) {
    OVL_FAT_FIXTURE_OR_SKIP(original, "fat16");
    MemoryImageSource image(original);
    FatReader reader(image, wholeVolume(original));
    fs::ImageFile file = reader.resolve("big.bin");
    const struct {
        std::uint64_t first;
        const char* detail;
    } cases[] = {{0, "short or cyclic FAT file chain"},
                 {reader.geometry().clusterCount + 2, "invalid FAT cluster number"}};
    for (const auto& c : cases) {
        file.identity = c.first;
        file.size = 10;
        const fs::FileLayout layout = reader.layout(file);
        EXPECT_EQ(layout.state, "metadata-only");
        EXPECT_EQ(layout.detail, c.detail);
        EXPECT_TRUE(layout.segments.empty());
        EXPECT_EQ(layout.gaps, (std::vector<sources::BadRegion>{{0, 10}}));
    }
    file.size = 0;  // an empty file needs no cluster
    EXPECT_EQ(reader.layout(file).state, "intact");
    EXPECT_EQ(reader.layout(reader.resolve("empty.dat")).state, "intact");
    EXPECT_EQ(reader.layout(reader.resolve("many")).segments.size(), 0u);
}

// Names the reader cannot take as stored fall back or are escaped, and say so in their layout's
// detail and in the browse note, instead of vanishing or passing silently; others fail the folder.
TEST(FatDamage, DamagedNamesFallBackOrFailTheDirectory) {
    OVL_FAT_FIXTURE_OR_SKIP(original, "fat16");
    MemoryImageSource probe(original);
    FatReader healthy(probe, wholeVolume(original));
    const FatGeometry g = healthy.geometry();
    const std::uint64_t root = g.rootDirectoryOffset;
    const std::uint64_t rootBytes = std::uint64_t{g.rootEntryCount} * 32;
    // The long name's first entry holds "Mixed Case Na" in its 13 units; its run ends at the short
    // entry MIXEDC~1.TXT.
    const std::string mixed{'M', 0, 'i', 0, 'x', 0, 'e', 0, 'd', 0};
    const std::uint64_t firstPart = findEntry(original, root, rootBytes, std::string(1, '\x01') + mixed);
    const std::uint64_t shortEntry = findEntry(original, root, rootBytes, "MIXEDC~1TXT");
    const std::uint64_t upper = findEntry(original, root, rootBytes, "UPPER   TXT");
    const std::string longNameNote =
        "the long name cannot be a file name here (a reserved or control character, a final dot or space, or a "
        "device name); listed under its short name";
    const struct {
        const char* what;
        std::function<void(Bytes&)> edit;
        const char* listed;  // the name the file is listed under, or empty
        const char* error;
        std::string note = "";  // the listed entry's note
    } cases[] = {
        {"one long-name entry carries another checksum", [&](Bytes& b) { b[firstPart + 13] ^= 1; }, "MIXEDC~1.TXT", ""},
        {"the short entry no longer matches the run's checksum", [&](Bytes& b) { b[shortEntry + 7] = 'X'; },
         "MIXEDC~X.TXT", ""},
        {"a long name with a lone surrogate", [&](Bytes& b) { storeLe16(b, firstPart + 1, 0xD800); }, "MIXEDC~1.TXT",
         ""},
        {"a long name with a lone low surrogate", [&](Bytes& b) { storeLe16(b, firstPart + 3, 0xDC00); },
         "MIXEDC~1.TXT", ""},
        {"a long-name entry with a cluster number", [&](Bytes& b) { storeLe16(b, firstPart + 26, 7); }, "MIXEDC~1.TXT",
         ""},
        {"a short name that differs from another only in case",
         [&](Bytes& b) { std::copy_n("README  TXT", 11, b.begin() + static_cast<std::ptrdiff_t>(upper)); }, "",
         "unsafe or ambiguous FAT filename"},
        {"a short name with a separator",
         [&](Bytes& b) { std::copy_n("UP/ER   TXT", 11, b.begin() + static_cast<std::ptrdiff_t>(upper)); }, "",
         "unsafe or ambiguous FAT filename"},
        {"a long name with a reserved character", [&](Bytes& b) { storeLe16(b, firstPart + 1, ':'); }, "MIXEDC~1.TXT",
         "", longNameNote},
        {"a long name with a right-to-left override", [&](Bytes& b) { storeLe16(b, firstPart + 3, 0x202E); },
         "MIXEDC~1.TXT", "", longNameNote},
        {"a long name with a C1 control", [&](Bytes& b) { storeLe16(b, firstPart + 3, 0x85); }, "MIXEDC~1.TXT", "",
         longNameNote},
        {"a long name that reads as holding an escape",
         [&](Bytes& b) {
             storeLe16(b, firstPart + 1, '%');
             storeLe16(b, firstPart + 3, '4');
             storeLe16(b, firstPart + 5, '1');
         },
         "%2541ed Case Name With Spaces.txt", ""},
        {"a file entry named \".\"",
         [&](Bytes& b) { std::copy_n(".          ", 11, b.begin() + static_cast<std::ptrdiff_t>(upper)); }, "%2E", "",
         "the directory entry is named \".\" where no such link belongs (a damaged directory); listed as %2E"},
        {"a file entry named \"..\"",
         [&](Bytes& b) { std::copy_n("..         ", 11, b.begin() + static_cast<std::ptrdiff_t>(upper)); }, ".%2E", "",
         "the directory entry is named \"..\" where no such link belongs (a damaged directory); listed as .%2E"},
    };
    for (const auto& c : cases) {
        Bytes bytes = original;
        c.edit(bytes);
        MemoryImageSource image(std::move(bytes));
        FatReader reader(image, wholeVolume(image.bytes()));
        std::vector<fs::ImageFile> listed;
        EXPECT_EQ(errorOf([&] { listed = reader.list(reader.resolve("")); }), c.error) << c.what;
        if (*c.listed == '\0') continue;
        const auto found =
            std::find_if(listed.begin(), listed.end(), [&](const fs::ImageFile& f) { return f.path == c.listed; });
        ASSERT_NE(found, listed.end()) << c.what;
        const bool fellBack =
            std::string_view(c.listed).starts_with("MIXEDC~") || std::string_view(c.listed).starts_with("%25");
        EXPECT_EQ(std::count_if(listed.begin(), listed.end(),
                                [](const fs::ImageFile& f) { return f.path == "Mixed Case Name With Spaces.txt"; }),
                  fellBack ? 0 : 1)
            << c.what;
        EXPECT_EQ(found->nameNote, c.note) << c.what;
        EXPECT_EQ(reader.browseNote(), c.note.empty() ? ""
                                                      : "Listed under another name than the one stored: " +
                                                            std::string(c.listed) + " (" + c.note + ").")
            << c.what;
        const fs::FileLayout layout = reader.layout(*found);
        EXPECT_EQ(layout.state, "intact") << c.what;
        EXPECT_EQ(layout.detail, c.note) << c.what;
        EXPECT_EQ(reader.resolve(c.listed).identity, found->identity) << c.what;
    }
    // The "." and ".." that open every other directory are its links, not entries.
    for (const char* folder : {"many", "d1", "d1/d2/empty folder"}) {
        for (const fs::ImageFile& entry : healthy.list(healthy.resolve(folder))) {
            EXPECT_EQ(entry.path.find("%2E"), std::string::npos) << entry.path;
            EXPECT_EQ(entry.nameNote, "") << entry.path;
        }
    }
    EXPECT_EQ(healthy.browseNote(), "");
}

// Where chains share clusters, each file gives the bytes its own chain holds, and the detail names
// the entry or chain it shares them with where the listings tell it. An entry's first cluster is
// its own: a chain that runs into it is partial from there to its end (one gap), and entries that
// start at the same cluster are both missing.
TEST(FatDamage, CrossLinkedChainsGiveTheirOwnClusters) {
    OVL_FAT_FIXTURE_OR_SKIP(original, "fat16");
    MemoryImageSource probe(original);
    FatReader healthy(probe, wholeVolume(original));
    const FatGeometry g = healthy.geometry();
    ASSERT_EQ(g.clusterSize, 512u);
    healthy.list(healthy.resolve(""));
    for (const char* name : {"readme.txt", "UPPER.TXT", "big.bin"}) {
        const fs::FileLayout layout = healthy.layout(healthy.resolve(name));
        EXPECT_EQ(layout.state, "intact") << name;
        EXPECT_EQ(layout.detail, "") << name;
    }
    const std::uint64_t upper =
        findEntry(original, g.rootDirectoryOffset, std::uint64_t{g.rootEntryCount} * 32, "UPPER   TXT");
    const std::uint64_t readmeEntry =
        findEntry(original, g.rootDirectoryOffset, std::uint64_t{g.rootEntryCount} * 32, "README  TXT");
    const auto readme = static_cast<std::uint16_t>(healthy.resolve("readme.txt").identity);
    const std::uint32_t bigFirst = static_cast<std::uint32_t>(healthy.resolve("big.bin").identity);
    const std::uint32_t bigSecond = healthy.nextCluster(bigFirst);
    const std::uint32_t bigThird = healthy.nextCluster(bigSecond);
    const std::uint32_t upperFirst = static_cast<std::uint32_t>(healthy.resolve("UPPER.TXT").identity);
    const auto shares = [](const std::string& other) {
        return "FAT chain shares clusters with " + other + ", so the bytes may belong to it";
    };
    struct Expected {
        const char* name;
        const char* state;
        std::string detail;
        std::vector<sources::BadRegion> gaps;
        std::vector<std::uint64_t> clusters;  // image offsets of the segments
    };
    const std::uint64_t upperCluster = healthy.layout(healthy.resolve("UPPER.TXT")).segments[0].imageOffset;
    const std::uint64_t readmeCluster = healthy.layout(healthy.resolve("readme.txt")).segments[0].imageOffset;
    std::vector<std::uint64_t> bigClusters;
    for (const fs::LayoutSegment& segment : healthy.layout(healthy.resolve("big.bin")).segments) {
        bigClusters.push_back(segment.imageOffset);
    }
    ASSERT_EQ(bigClusters.size(), 10u);
    const struct {
        const char* what;
        std::function<void(Bytes&)> edit;
        std::vector<Expected> files;
    } cases[] = {
        // readme.txt and UPPER.TXT hold 20 bytes each, big.bin 5000 in ten clusters.
        {"two entries start at the same cluster",
         [&](Bytes& b) { storeLe16(b, upper + 26, readme); },
         {{"UPPER.TXT", "missing", shares("readme.txt"), {{0, 20}}, {readmeCluster}},
          {"readme.txt", "missing", shares("UPPER.TXT"), {{0, 20}}, {readmeCluster}}}},
        // No chain can reach a cluster past the volume: nothing is shared there.
        {"two entries start at the same cluster past the volume",
         [&](Bytes& b) {
             for (const std::uint64_t entry : {upper, readmeEntry}) {
                 storeLe16(b, entry + 26, static_cast<std::uint16_t>(g.clusterCount + 2));
             }
         },
         {{"UPPER.TXT", "metadata-only", "invalid FAT cluster number", {{0, 20}}, {}},
          {"readme.txt", "metadata-only", "invalid FAT cluster number", {{0, 20}}, {}}}},
        {"big.bin's chain runs into UPPER.TXT's first cluster",
         [&](Bytes& b) { storeLe16(b, upper + 26, static_cast<std::uint16_t>(bigSecond)); },
         {{"UPPER.TXT", "intact", "", {}, {bigClusters[1]}},
          {"big.bin", "partial", shares("UPPER.TXT"), {{512, 5000 - 512}}, bigClusters}}},
        {"UPPER.TXT's chain runs into big.bin's third cluster",
         [&](Bytes& b) {
             storeLe32(b, upper + 28, 1000);  // two clusters, the second of them big.bin's third
             setFatEntry(b, g, upperFirst, bigThird);
         },
         {{"UPPER.TXT", "intact", shares("another chain"), {}, {upperCluster, bigClusters[2]}},
          {"big.bin", "intact", shares("another chain"), {}, bigClusters}}},
    };
    for (const auto& c : cases) {
        Bytes bytes = original;
        c.edit(bytes);
        MemoryImageSource image(std::move(bytes));
        FatReader reader(image, wholeVolume(image.bytes()));
        reader.list(reader.resolve(""));
        for (const Expected& file : c.files) {
            const fs::FileLayout layout = reader.layout(reader.resolve(file.name));
            EXPECT_EQ(layout.state, file.state) << c.what << ": " << file.name;
            EXPECT_EQ(layout.detail, file.detail) << c.what << ": " << file.name;
            EXPECT_EQ(layout.gaps, file.gaps) << c.what << ": " << file.name;
            std::vector<std::uint64_t> clusters;
            for (const fs::LayoutSegment& segment : layout.segments) clusters.push_back(segment.imageOffset);
            EXPECT_EQ(clusters, file.clusters) << c.what << ": " << file.name;
        }
        EXPECT_EQ(reader.layout(reader.resolve("Mixed Case Name With Spaces.txt")).state, "intact") << c.what;
    }

    // Unreadable bytes inside the shared part become part of its gap; those before it stay.
    Bytes bytes = original;
    storeLe16(bytes, upper + 26, static_cast<std::uint16_t>(bigSecond));
    const std::uint64_t firstCluster = healthy.layout(healthy.resolve("big.bin")).segments[0].imageOffset;
    const std::uint64_t thirdCluster = healthy.layout(healthy.resolve("big.bin")).segments[2].imageOffset;
    MemoryImageSource holes(std::move(bytes), {{firstCluster + 10, 20}, {firstCluster + 500, 30}, {thirdCluster, 5}});
    FatReader reader(holes, wholeVolume(holes.bytes()));
    reader.list(reader.resolve(""));
    const fs::FileLayout layout = reader.layout(reader.resolve("big.bin"));
    EXPECT_EQ(layout.state, "partial");
    EXPECT_EQ(layout.gaps, (std::vector<sources::BadRegion>{{10, 20}, {500, 5000 - 500}}));
}

// Every entry below `directory`, each folder listed before any file is mapped, as extract-files
// under "/" plans them.
void listTree(FatReader& reader, const fs::ImageFile& directory, std::map<std::string, fs::ImageFile>& found) {
    for (const fs::ImageFile& entry : reader.list(directory)) {
        found[entry.path] = entry;
        if (entry.directory) listTree(reader, entry, found);
    }
}

std::vector<std::uint64_t> segmentOffsets(const fs::FileLayout& layout) {
    std::vector<std::uint64_t> offsets;
    for (const fs::LayoutSegment& segment : layout.segments) offsets.push_back(segment.imageOffset);
    return offsets;
}

// Which chain runs into another entry's first cluster is judged for the whole volume, wherever the
// two entries sit: a file asked for alone (its path resolved on a new reader), under "/" (every
// folder listed first) and in the catalog gets one state, detail and gap, and the same clusters.
TEST(FatDamage, CrossLinksIntoFoldersAreJudgedTheSameHoweverTheFileIsAskedFor) {
    OVL_FAT_FIXTURE_OR_SKIP(original, "fat16");
    MemoryImageSource probe(original);
    FatReader healthy(probe, wholeVolume(original));
    const FatGeometry g = healthy.geometry();
    ASSERT_EQ(g.clusterSize, 512u);
    const std::string frag = "frag/fragmented file.bin";
    const std::string deep = "d1/d2/d3/d4/d5/d6/d7/d8/deep.txt";
    const auto clustersOf = [&](const std::string& path) {
        return segmentOffsets(healthy.layout(healthy.resolve(path)));
    };
    const auto firstOf = [&](const std::string& path) {
        return static_cast<std::uint32_t>(healthy.resolve(path).identity);
    };
    // The byte offset of a short entry in the first cluster of the folder `folder`.
    const auto entryIn = [&](const std::string& folder, const std::string& shortName) {
        return findEntry(original, healthy.clusterOffset(healthy.resolve(folder).identity), g.clusterSize, shortName);
    };
    const std::vector<std::uint64_t> big = clustersOf("big.bin");
    const std::vector<std::uint64_t> fragmented = clustersOf(frag);
    const std::vector<std::uint64_t> part0 = clustersOf("frag/part0.bin");
    const std::vector<std::uint64_t> part5 = clustersOf("frag/part5.bin");
    const std::vector<std::uint64_t> deepCluster = clustersOf(deep);
    ASSERT_EQ(big.size(), 10u);
    ASSERT_EQ(fragmented.size(), 10u);
    ASSERT_EQ(part0.size(), 3u);
    const std::uint32_t bigSecond = healthy.nextCluster(firstOf("big.bin"));
    const auto shares = [](const std::string& other) {
        return "FAT chain shares clusters with " + other + ", so the bytes may belong to it";
    };
    const auto join = [](std::vector<std::uint64_t> a, const std::vector<std::uint64_t>& b, std::size_t count) {
        a.insert(a.end(), b.begin(), b.begin() + static_cast<std::ptrdiff_t>(count));
        return a;
    };
    struct Expected {
        std::string path;
        const char* state;
        std::string detail;
        std::vector<sources::BadRegion> gaps;
        std::vector<std::uint64_t> clusters;
    };
    const struct {
        const char* what;
        std::function<void(Bytes&)> edit;
        std::vector<Expected> files;
    } cases[] = {
        // big.bin and the fragmented file hold 5000 bytes in ten clusters, part0.bin and
        // part5.bin 1500 in three, deep.txt 19 in one.
        {"big.bin at the root runs into the first cluster of a file in a folder",
         [&](Bytes& b) { setFatEntry(b, g, bigSecond, firstOf(frag)); },
         {{"big.bin", "partial", shares(frag), {{1024, 5000 - 1024}}, join({big[0], big[1]}, fragmented, 8)},
          {frag, "intact", "", {}, fragmented}}},
        {"a file in a folder runs into the first cluster of big.bin at the root",
         [&](Bytes& b) { setFatEntry(b, g, firstOf("frag/part0.bin"), firstOf("big.bin")); },
         {{"frag/part0.bin", "partial", shares("big.bin"), {{512, 1500 - 512}}, join({part0[0]}, big, 2)},
          {"big.bin", "intact", "", {}, big}}},
        {"two entries start at one cluster, the second in a folder",
         [&](Bytes& b) {
             storeLe16(b, entryIn("frag", "FRAGME~1BIN") + 26, static_cast<std::uint16_t>(firstOf("big.bin")));
         },
         {{"big.bin", "missing", shares(frag), {{0, 5000}}, big},
          {frag, "missing", shares("big.bin"), {{0, 5000}}, big}}},
        {"a file eight folders down runs into the first cluster of a file in another folder",
         [&](Bytes& b) {
             const std::uint64_t entry = entryIn("d1/d2/d3/d4/d5/d6/d7/d8", "DEEP    TXT");
             storeLe32(b, entry + 28, 1000);  // two clusters, the second of them part5.bin's first
             setFatEntry(b, g, firstOf(deep), firstOf("frag/part5.bin"));
         },
         {{deep, "partial", shares("frag/part5.bin"), {{512, 1000 - 512}}, join(deepCluster, part5, 1)},
          {"frag/part5.bin", "intact", "", {}, part5}}},
    };
    for (const auto& c : cases) {
        Bytes bytes = original;
        c.edit(bytes);
        MemoryImageSource image(std::move(bytes));
        FatReader underRoot(image, wholeVolume(image.bytes()));
        std::map<std::string, fs::ImageFile> tree;
        listTree(underRoot, underRoot.resolve("/"), tree);
        FatReader cataloged(image, wholeVolume(image.bytes()));
        files::ImageCatalog catalog;
        files::catalogVolume(catalog, 1, cataloged);
        for (const Expected& file : c.files) {
            FatReader alone(image, wholeVolume(image.bytes()));
            ASSERT_TRUE(tree.contains(file.path)) << c.what << ": " << file.path;
            const std::pair<const char*, fs::FileLayout> views[] = {{"alone", alone.layout(alone.resolve(file.path))},
                                                                    {"under /", underRoot.layout(tree[file.path])}};
            for (const auto& [view, layout] : views) {
                const std::string where = std::string(c.what) + ": " + file.path + " " + view;
                EXPECT_EQ(layout.state, file.state) << where;
                EXPECT_EQ(layout.detail, file.detail) << where;
                EXPECT_EQ(layout.gaps, file.gaps) << where;
                EXPECT_EQ(segmentOffsets(layout), file.clusters) << where;
            }
            const auto row = std::find_if(catalog.entries.begin(), catalog.entries.end(),
                                          [&](const files::ImageCatalogEntry& e) { return e.path == file.path; });
            ASSERT_NE(row, catalog.entries.end()) << c.what << ": " << file.path;
            std::uint64_t missing = 0;
            for (const sources::BadRegion& gap : file.gaps) missing += gap.length;
            EXPECT_EQ(std::tie(row->state, row->detail, row->missingBytes), std::tie(file.state, file.detail, missing))
                << c.what << ": " << file.path << " in the catalog";
        }
    }
}

// Serves the bytes, except that one range stops reading from its `failingFrom`-th read on: a
// folder that cannot be read again.
class FailingOnRereads final : public image::MemoryImageSource {
public:
    FailingOnRereads(Bytes bytes, sources::BadRegion range, unsigned failingFrom)
        : image::MemoryImageSource(std::move(bytes)), range_(range), failingFrom_(failingFrom) {}

    void read(std::uint64_t offset, std::uint8_t* destination, std::uint64_t length) override {
        if (offset < range_.offset + range_.length && range_.offset < offset + length && ++reads_ >= failingFrom_) {
            throw ToolError("the folder cannot be read again");
        }
        image::MemoryImageSource::read(offset, destination, length);
    }

private:
    sources::BadRegion range_;
    unsigned failingFrom_;
    unsigned reads_ = 0;
};

// The paths of the entries a chain meets are read again from their folders when asked for, none
// of them kept before: a folder that cannot be read then leaves the sharer unnamed, never the
// file whole.
TEST(FatDamage, ASharerWhoseFolderCannotBeReadAgainIsAnotherEntry) {
    OVL_FAT_FIXTURE_OR_SKIP(original, "fat16");
    MemoryImageSource probe(original);
    FatReader healthy(probe, wholeVolume(original));
    const FatGeometry g = healthy.geometry();
    const fs::ImageFile frag = healthy.resolve("frag");
    Bytes bytes = original;
    // frag/fragmented file.bin's entry starts at big.bin's first cluster.
    const std::uint64_t entry = findEntry(bytes, healthy.clusterOffset(frag.identity), g.clusterSize, "FRAGME~1BIN");
    storeLe16(bytes, entry + 26, static_cast<std::uint16_t>(healthy.resolve("big.bin").identity));
    // frag's one cluster is read by the walk of the volume and by the walk that finds the entries
    // starting at one cluster; the third read, which would name the second of them, fails.
    FailingOnRereads image(std::move(bytes), {healthy.clusterOffset(frag.identity), g.clusterSize}, 3);
    FatReader reader(image, wholeVolume(original));
    const fs::FileLayout layout = reader.layout(reader.resolve("big.bin"));
    EXPECT_EQ(layout.state, "missing");
    EXPECT_EQ(layout.detail, "FAT chain shares clusters with another entry, so the bytes may belong to it");
    EXPECT_EQ(layout.gaps, (std::vector<sources::BadRegion>{{0, 5000}}));
}

// Byte offset of the root region's first free slot, and how many slots follow it.
std::pair<std::uint64_t, std::uint64_t> rootFreeSlots(const Bytes& bytes, const FatGeometry& g) {
    const std::uint64_t rootEnd =
        findEntry(bytes, g.rootDirectoryOffset, std::uint64_t{g.rootEntryCount} * 32, std::string(1, '\0'));
    return {rootEnd, (g.rootDirectoryOffset + std::uint64_t{g.rootEntryCount} * 32 - rootEnd) / 32};
}

// Adds `count` folders named XDIRnnn at the root's first free slots, the i-th starting at cluster
// `first` + i.
void addRootFolders(Bytes& bytes, const FatGeometry& g, std::uint32_t count, std::uint32_t first) {
    const auto [rootEnd, free] = rootFreeSlots(bytes, g);
    ASSERT_LE(count, free);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint64_t at = rootEnd + std::uint64_t{i} * 32;
        char name[32];
        std::snprintf(name, sizeof name, "XDIR%03u    ", i);
        std::copy(name, name + 11, bytes.begin() + static_cast<std::ptrdiff_t>(at));
        bytes[at + 11] = 0x10;
        storeLe16(bytes, at + 26, static_cast<std::uint16_t>(first + i));
    }
}

// Makes the last `clusters` clusters of the volume, all free, one chain; returns its first cluster.
std::uint32_t chainAtTheEnd(Bytes& bytes, const FatGeometry& g, std::uint32_t clusters) {
    const std::uint32_t first = g.clusterCount + 2 - clusters;
    for (std::uint32_t i = 0; i < clusters; ++i) {
        const std::uint64_t entry = g.activeFatOffset + 2 * std::uint64_t{first + i};
        EXPECT_EQ(bytes[entry] | bytes[entry + 1], 0) << "cluster " << first + i << " is in use";
        setFatEntry(bytes, g, first + i, i + 1 < clusters ? first + i + 1 : 0xFFFF);
    }
    return first;
}

// The walk of the whole volume reads every folder once, found by its first cluster, however deep
// the tree and however many entries it holds: no depth or count a volume can reach leaves a file
// uncertain, asked for alone or in the catalog.
TEST(FatDamage, TheWalkOfTheVolumeGoesAsDeepAndAsWideAsTheVolume) {
    OVL_FAT_FIXTURE_OR_SKIP(original, "fat16");
    MemoryImageSource probe(original);
    FatReader healthy(probe, wholeVolume(original));
    const FatGeometry g = healthy.geometry();
    std::string folder = "deep";
    for (int i = 0; i < 63; ++i) folder += "/l";
    const std::uint64_t leaf =
        findEntry(original, healthy.clusterOffset(healthy.resolve(folder).identity), g.clusterSize, "LEAF    TXT");
    const struct {
        const char* what;
        std::function<void(Bytes&)> edit;
        bool catalog;  // whether the catalog can hold the volume
    } cases[] = {
        {"leaf.txt, 65 components down, made a folder: deeper than any path may go",
         [&](Bytes& b) { b[leaf + 11] = 0x10; }, true},
        {"eleven folders at the root whose chains start one cluster apart in one chain of 99,990 entries: "
         "more than a million entries in all",
         [&](Bytes& b) {
             constexpr std::uint32_t kEntries = 99990;
             const std::uint32_t first = chainAtTheEnd(b, g, kEntries * 32 / g.clusterSize + 1);
             for (std::uint32_t i = 0; i < kEntries; ++i) {
                 const std::uint64_t at = healthy.clusterOffset(first) + std::uint64_t{i} * 32;
                 char name[32];
                 std::snprintf(name, sizeof name, "E%07u   ", i);
                 std::copy(name, name + 11, b.begin() + static_cast<std::ptrdiff_t>(at));
                 b[at + 11] = 0x20;
             }
             addRootFolders(b, g, 11, first);
         },
         false},
    };
    for (const auto& c : cases) {
        Bytes bytes = original;
        c.edit(bytes);
        MemoryImageSource image(std::move(bytes));
        FatReader alone(image, wholeVolume(image.bytes()));
        const fs::FileLayout big = alone.layout(alone.resolve("big.bin"));
        EXPECT_EQ(std::tie(big.state, big.detail), std::tie("intact", "")) << c.what;
        EXPECT_EQ(big.gaps, (std::vector<sources::BadRegion>{})) << c.what;
        EXPECT_EQ(segmentOffsets(big), segmentOffsets(healthy.layout(healthy.resolve("big.bin")))) << c.what;
        if (!c.catalog) continue;
        FatReader cataloged(image, wholeVolume(image.bytes()));
        files::ImageCatalog catalog;
        files::catalogVolume(catalog, 1, cataloged);
        std::size_t files = 0;
        for (const files::ImageCatalogEntry& row : catalog.entries) {
            if (row.kind != "file") continue;
            ++files;
            EXPECT_EQ(std::tie(row.state, row.detail), std::tie("intact", "")) << c.what << ": " << row.path;
        }
        EXPECT_GT(files, 300u) << c.what;
    }
}

// When the walk of the whole volume cannot read every folder within its budget, an entry it
// missed may start anywhere in a file's chain, its first cluster included: no file with bytes
// is taken as whole, and each says why, however it is asked for. The budget is the reader's (at
// least 2,000,000 steps, four per cluster), counted apart, so only folders whose chains run into
// each other over and over can spend it: here 200 folders whose chains start one cluster apart in
// one chain of 12,000 clusters (2,380,100 steps).
TEST(FatDamage, AWalkOfTheVolumeCutShortLeavesNoFileWhole) {
    OVL_FAT_FIXTURE_OR_SKIP(original, "fat16");
    MemoryImageSource probe(original);
    FatReader healthy(probe, wholeVolume(original));
    const FatGeometry g = healthy.geometry();
    Bytes bytes = original;
    constexpr std::uint32_t kClusters = 12000;
    const std::uint32_t first = chainAtTheEnd(bytes, g, kClusters);
    // Deleted entries only: a folder that ends nowhere, and lists nothing.
    for (std::uint64_t at = healthy.clusterOffset(first);
         at < g.dataOffset + std::uint64_t{g.clusterCount} * g.clusterSize; at += 32) {
        bytes[at] = 0xE5;
    }
    addRootFolders(bytes, g, 200, first);
    MemoryImageSource image(std::move(bytes));
    const std::string why =
        "not every entry of the volume was read (FAT traversal exceeds the reader limit), so the bytes may belong to "
        "another";
    FatReader alone(image, wholeVolume(image.bytes()));
    const fs::FileLayout big = alone.layout(alone.resolve("big.bin"));
    EXPECT_EQ(std::tie(big.state, big.detail), std::tie("missing", why));
    EXPECT_EQ(big.gaps, (std::vector<sources::BadRegion>{{0, 5000}}));
    EXPECT_EQ(segmentOffsets(big), segmentOffsets(healthy.layout(healthy.resolve("big.bin"))));
    EXPECT_EQ(alone.layout(alone.resolve("empty.dat")).state, "intact");  // no bytes to doubt
    // The walk spent its own budget, not the reader's: a listing still reads.
    EXPECT_EQ(alone.list(alone.resolve("many")).size(), 300u);

    FatReader cataloged(image, wholeVolume(image.bytes()));
    files::ImageCatalog catalog;
    files::catalogVolume(catalog, 1, cataloged);
    std::size_t files = 0;
    for (const files::ImageCatalogEntry& row : catalog.entries) {
        if (row.kind != "file" || row.size == 0) continue;
        ++files;
        EXPECT_EQ(std::tie(row.state, row.detail, row.missingBytes),
                  std::make_tuple(std::string("missing"), why, row.size))
            << row.path;
    }
    EXPECT_GT(files, 300u);
}

TEST(FatDamage, UnreadableBytesAreGapsInFilesAndRefusedInMetadata) {
    OVL_FAT_FIXTURE_OR_SKIP(original, "fat16");
    MemoryImageSource probe(original);
    FatReader healthy(probe, wholeVolume(original));
    const FatGeometry g = healthy.geometry();
    const fs::ImageFile big = healthy.resolve("big.bin");
    const fs::FileLayout intact = healthy.layout(big);
    ASSERT_EQ(intact.segments.size(), 10u);
    const std::uint64_t secondCluster = intact.segments[1].imageOffset;
    const std::uint64_t fatEntry = g.activeFatOffset + fatEntryPosition(16, big.identity);

    // The second cluster half unreadable: a gap inside the file, the chain still followed.
    MemoryImageSource dataHole(original, {{secondCluster + 100, 200}});
    FatReader reader(dataHole, wholeVolume(original));
    fs::FileLayout layout = reader.layout(big);
    EXPECT_EQ(layout.state, "partial");
    EXPECT_EQ(layout.detail, "");
    EXPECT_EQ(layout.segments.size(), 10u);
    EXPECT_EQ(layout.gaps, (std::vector<sources::BadRegion>{{512 + 100, 200}}));

    // The FAT entry unreadable: the chain stops after the first cluster.
    MemoryImageSource fatHole(original, {{fatEntry, 2}});
    FatReader fatReader(fatHole, wholeVolume(original));
    layout = fatReader.layout(big);
    EXPECT_EQ(layout.detail, "filesystem metadata overlaps unreadable source bytes");
    EXPECT_EQ(layout.gaps, (std::vector<sources::BadRegion>{{512, 5000 - 512}}));
    EXPECT_EQ(layout.state, "partial");
    EXPECT_EQ(errorOf([&] { fatReader.allocatedRanges(); }), "filesystem metadata overlaps unreadable source bytes");

    // An unreadable entry further on in the FAT does not stop chains that never reach it.
    MemoryImageSource farFatHole(original, {{g.activeFatOffset + g.fatLength - 2, 2}});
    FatReader farReader(farFatHole, wholeVolume(original));
    layout = farReader.layout(big);
    EXPECT_EQ(layout.state, "intact");
    EXPECT_EQ(layout.segments.size(), 10u);
    EXPECT_EQ(layout.segments.back().imageOffset, intact.segments.back().imageOffset);

    // The root region unreadable.
    MemoryImageSource rootHole(original, {{g.rootDirectoryOffset + 40, 1}});
    FatReader rootReader(rootHole, wholeVolume(original));
    EXPECT_EQ(errorOf([&] { rootReader.list(rootReader.resolve("")); }),
              "filesystem metadata overlaps unreadable source bytes");

    // The boot sector unreadable: not even probed.
    MemoryImageSource bootHole(original, {{11, 1}});
    EXPECT_EQ(errorOf([&] { FatReader(bootHole, wholeVolume(original)); }),
              "filesystem metadata overlaps unreadable source bytes");
}

TEST(FatDamage, TheChainStepBudgetCoversTheReadersWholeLife) {
    OVL_FAT_FIXTURE_OR_SKIP(original, "fat16");
    MemoryImageSource image(original);
    FatReader named(image, wholeVolume(original));
    const fs::ImageFile big = named.resolve("big.bin");
    const fs::ImageFile many = named.resolve("many");
    const fs::ImageFile readme = named.resolve("readme.txt");
    FatReader reader(image, wholeVolume(original));
    // A small volume has the 2,000,000-step floor; spend it all.
    std::uint64_t spent = 0;
    while (errorOf([&] { reader.nextCluster(big.identity); }).empty()) ++spent;
    EXPECT_EQ(spent, 2000000u);
    EXPECT_EQ(errorOf([&] { reader.nextCluster(big.identity); }), "FAT traversal exceeds the reader limit");
    EXPECT_EQ(errorOf([&] { reader.list(many); }), "FAT traversal exceeds the reader limit");
    // The walk of the volume's entries counts its own steps, so it still read every folder: a file
    // is cut where its chain needed a step, and one whose single cluster needs none is whole.
    const fs::FileLayout layout = reader.layout(big);
    EXPECT_EQ(layout.detail, "FAT traversal exceeds the reader limit");
    EXPECT_EQ(layout.state, "partial");
    EXPECT_EQ(layout.gaps, (std::vector<sources::BadRegion>{{512, 5000 - 512}}));
    const fs::FileLayout one = reader.layout(readme);
    EXPECT_EQ(std::tie(one.state, one.detail), std::tie("intact", ""));
    // A new reader has a new budget.
    FatReader fresh(image, wholeVolume(original));
    EXPECT_EQ(fresh.list(many).size(), 300u);
    EXPECT_EQ(fresh.layout(readme).state, "intact");
}

// A file's layout scans the FAT for chains that share clusters inside two catches that keep a
// damaged FAT or chain as a note on the layout; a cancel seen in that scan ends the layout.
TEST(FatDamageDeathTest, ACancelPassesTheLayoutsToleranceOfADamagedFat) {
    OVL_FAT_FIXTURE_OR_SKIP(original, "fat16");
    MemoryImageSource image(original);
    FatReader reader(image, wholeVolume(original));
    const fs::ImageFile big = reader.resolve("big.bin");
    test::TempDir control;
    EXPECT_EXIT(
        {
            // The clock stands still: only the scan's own check looks at the marker.
            test::cancelWhileTheClockStands(control.path());
            try {
                const fs::FileLayout layout = reader.layout(big);
                std::fprintf(stderr, "layout %s: %s\n", layout.state.c_str(), layout.detail.c_str());
            } catch (const CancelledError& e) {
                std::fprintf(stderr, "%s\n", e.what());
                std::exit(4);
            }
            std::exit(0);
        },
        testing::ExitedWithCode(4), "^cancelled by user during reading FAT chains\n$");
}

}  // namespace
}  // namespace ovl::fs::fat
