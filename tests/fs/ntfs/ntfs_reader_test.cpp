// Reading NTFS volumes made by mkntfs and filled through ntfs-3g: every folder, file and named
// stream as the mounted volume shows it, the layouts of the resident, sparse and fragmented
// files, and the entries the reader lists but does not extract.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "core/digest.h"
#include "fs/ntfs/ntfs_fixtures.h"
#include "fs/ntfs/ntfs_reader.h"
#include "test_support/cancel_probe_clock.h"
#include "test_support/error_text.h"
#include "test_support/memory_image_source.h"
#include "test_support/temp_dir.h"
#include "test_support/volume_walk.h"

namespace ovl::fs::ntfs {
namespace {

using test::errorOf;
using test::MemoryImageSource;

// The hash is the last field of every stream and file line below, so comparing lines also compares
// contents.
std::string sha256Of(const std::vector<std::uint8_t>& bytes) { return core::sha256Hex(bytes.data(), bytes.size()); }

// The lines of <name>.tree for everything below `directory`, with named streams as
// "s<TAB>path:stream<TAB>size<TAB>sha256".
void walkWithStreams(NtfsReader& reader, image::ImageSource& image, const fs::ImageFile& directory,
                     std::vector<std::string>& lines) {
    // Depth first, in whatever order the reader lists entries. The lines come out unsorted, so a
    // caller that compares them with a .tree file has to sort them first.
    for (const fs::ImageFile& entry : reader.list(directory)) {
        // Streams are asked for before the folder check, because a folder can carry named streams
        // as well as a file.
        for (const fs::ImageFile& stream : reader.namedStreams(entry)) {
            // A stream entry goes through the same layout call as a file. Its size and hash come
            // from the bytes read, not from the listing.
            const std::vector<std::uint8_t> bytes = test::layoutBytes(image, reader.layout(stream));
            lines.push_back("s\t" + entry.path + ":" + stream.streamName + "\t" + std::to_string(bytes.size()) + "\t" +
                            sha256Of(bytes));
        }
        // A folder's line has only its path. The continue keeps folders away from the file checks
        // below, which expect a size and contents.
        if (entry.directory) {
            lines.push_back("d\t" + entry.path);
            walkWithStreams(reader, image, entry, lines);
            continue;
        }
        const fs::FileLayout layout = reader.layout(entry);
        // These checks are not fatal, so one bad file is reported by its path and the walk still
        // covers the rest of the tree.
        EXPECT_EQ(layout.state, "intact") << entry.path << ": " << layout.detail;
        const std::vector<std::uint8_t> bytes = test::layoutBytes(image, layout);
        EXPECT_EQ(bytes.size(), entry.size) << entry.path;
        lines.push_back("f\t" + entry.path + "\t" + std::to_string(bytes.size()) + "\t" + sha256Of(bytes));
    }
}

TEST(NtfsReader, EveryFolderFileAndStreamReadsAsTheMountShowsIt) {
    OVL_NTFS_FIXTURE_OR_SKIP(volume, "ntfs");
    MemoryImageSource image(volume);
    EXPECT_EQ(probeNtfs(fs::VolumeSource(image, 0, volume.size(), kOutsideVolume)), "NTFS");
    // One byte less than a 512-byte boot sector: the probe has to answer with an empty name, not
    // with an exception.
    EXPECT_EQ(probeNtfs(fs::VolumeSource(image, 0, 511, kOutsideVolume)), "");
    NtfsReader reader(image, {1, 0, volume.size(), "NTFS"});
    EXPECT_EQ(reader.filesystemName(), "NTFS");
    EXPECT_EQ(reader.browseNote(),
              "NTFS browsing lists user-file records; reserved filesystem metadata records are excluded.");

    std::vector<std::string> lines;
    walkWithStreams(reader, image, reader.resolve(""), lines);
    // ntfs.tree has to be in this same bytewise order, since the two lists are compared element by
    // element.
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, test::readLines(volumeFolder / "ntfs.tree"));

    // sleuthkit agrees on the names (its stream rows aside) and on the bytes it was asked for.
    std::vector<std::string> names;
    for (const std::string& line : lines) {
        // Cuts the path out of a line. "f\td1/a\t12\t..." gives "d1/a". A folder line has no
        // second tab, so find returns npos and substr takes everything after the first two
        // characters.
        if (line[0] != 's') names.push_back(line.substr(2, line.find('\t', 2) - 2));
    }
    std::vector<std::string> fls;
    for (const std::string& path : test::readLines(volumeFolder / "ntfs.fls")) {
        if (path.find(':') == std::string::npos) fls.push_back(path);
    }
    // Sorted again because the lines were ordered by their type letter first, which put all
    // folders before all files. The fls rows are not sorted here and must already be in path
    // order.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, fls);
    for (const std::string& row : test::readLines(volumeFolder / "ntfs.icat")) {
        const std::string path = row.substr(0, row.find('\t'));
        const std::string sum = row.substr(row.find('\t') + 1);
        const std::size_t colon = path.find(':');
        // The lead ends in a tab so that the whole path has to match: "f\ta\t" does not accept the
        // line of "a.txt". An icat path with a colon names a stream and is looked up among the "s"
        // lines.
        const std::string lead = colon == std::string::npos ? "f\t" + path + "\t" : "s\t" + path + "\t";
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
            // A SHA-256 in hex is 64 characters, and it closes each stream and file line.
            return line.rfind(lead, 0) == 0 && line.substr(line.size() - 64) == sum;
        })) << path;
    }
}

// File records and clusters are read thousands of times a second: opening the volume and walking
// it look at the cancel marker on the shared timer, not at each of them, and a cancel still ends
// them once the interval has passed.
TEST(NtfsReaderDeathTest, OpeningAndWalkingLookAtTheCancelMarkerOnlyOncePerInterval) {
    OVL_NTFS_FIXTURE_OR_SKIP(volume, "ntfs");
    MemoryImageSource image(volume);
    // Opens a new reader on each call, so that the reads of opening the volume count towards the
    // interval as well as those of the walk.
    const auto walk = [&] {
        NtfsReader reader(image, {1, 0, volume.size(), "NTFS"});
        std::vector<std::string> lines;
        walkWithStreams(reader, image, reader.resolve(""), lines);
        return lines.size();
    };
    // The walk makes one line for each line of ntfs.tree, so this is the count a complete walk
    // returns.
    const std::size_t entries = test::readLines(volumeFolder / "ntfs.tree").size();
    test::TempDir control;
    // EXPECT_EXIT runs the walks in a child process, so a cancel there cannot reach other tests.
    // The pattern wants the full count first and the cancel message after it, and the child still
    // has to exit with 0.
    EXPECT_EXIT(test::walkTwiceAcrossTheCancelInterval(walk, control.path()), testing::ExitedWithCode(0),
                "^" + std::to_string(entries) + " walked; cancelled by user during [A-Za-z0-9 ]+\n$");
}

TEST(NtfsReader, LayoutsPlaceResidentSparseAndFragmentedData) {
    OVL_NTFS_FIXTURE_OR_SKIP(volume, "ntfs");
    MemoryImageSource image(volume);
    NtfsReader reader(image, {1, 0, volume.size(), "NTFS"});

    // Resident data lies inside the file record, so the layout hands over the nine bytes
    // themselves and has no segment to place.
    const fs::FileLayout tiny = reader.layout(reader.resolve("tiny.txt"));
    EXPECT_EQ(std::string(tiny.inlineBytes.begin(), tiny.inlineBytes.end()), "resident\n");
    EXPECT_TRUE(tiny.segments.empty());

    const fs::FileLayout sparse = reader.layout(reader.resolve("sparse.bin"));
    // Adds up the sparse segments only. At least 1 MiB (1,048,576 bytes) of the file must be
    // holes.
    std::uint64_t holes = 0;
    for (const fs::LayoutSegment& s : sparse.segments) holes += s.sparse ? s.length : 0;
    EXPECT_GE(holes, std::uint64_t{1} << 20);
    // A hole is known to read as zeros, so it must not be reported as a gap, which stands for
    // bytes that could not be read.
    EXPECT_TRUE(sparse.gaps.empty());

    // Appending to two files in turn interleaves their clusters: several placed pieces.
    const fs::FileLayout fragmented = reader.layout(reader.resolve("frag/first.bin"));
    EXPECT_GT(fragmented.segments.size(), 1u);

    // Unreadable image bytes inside a file become a gap at the matching file offset.
    const fs::FileLayout big = reader.layout(reader.resolve("big.bin"));
    const fs::LayoutSegment& first = big.segments.front();
    // Makes the second 512 bytes of the file's first segment unreadable. The damage lies in file
    // data only, so the second reader can still open the volume and find the file.
    MemoryImageSource damaged(volume, {{first.imageOffset + 512, 512}});
    NtfsReader damagedReader(damaged, {1, 0, volume.size(), "NTFS"});
    const fs::FileLayout partial = damagedReader.layout(damagedReader.resolve("big.bin"));
    EXPECT_EQ(partial.state, "partial");
    // Image offset and file offset advance together inside a segment, so 512 bytes into the
    // segment on the image is also 512 bytes past first.fileOffset in the file.
    EXPECT_EQ(partial.gaps, (std::vector<sources::BadRegion>{{first.fileOffset + 512, 512}}));

    for (const sources::BadRegion& range : reader.allocatedRanges()) {
        EXPECT_LE(range.offset + range.length, volume.size());
    }
    EXPECT_EQ(reader.allocatedRanges().front().offset, 0u);  // the boot sector's cluster
}

TEST(NtfsReader, HardLinksAreListedInEachFolderAndPropertiesComeFromTheRecord) {
    OVL_NTFS_FIXTURE_OR_SKIP(volume, "ntfs");
    MemoryImageSource image(volume);
    NtfsReader reader(image, {1, 0, volume.size(), "NTFS"});
    const fs::ImageFile original = reader.resolve("links/original.txt");
    // Three names in two folders lead to one file record, so all of them must give the same
    // identity.
    EXPECT_EQ(reader.resolve("links/second name.txt").identity, original.identity);
    EXPECT_EQ(reader.resolve("d1/elsewhere.txt").identity, original.identity);
    const fs::EntryProperties properties = reader.properties(original);
    // Fatal, because the lines below index the first two properties.
    ASSERT_EQ(properties.size(), 2u);
    EXPECT_EQ(properties[0],
              (std::pair<std::string, std::string>{"ntfs_modified_filetime", std::to_string(original.ntfsModified)}));
    EXPECT_EQ(properties[1].first, "ntfs_attributes");
    // Without this, a reader that never filled in the time would pass the comparison above with
    // "0" on both sides.
    EXPECT_NE(original.ntfsModified, 0u);

    EXPECT_EQ(reader.resolve("streams/carrier.txt").namedStreamCount, 2u);
    // Lookup is by exact spelling: "tiny.txt" exists, and the upper-case form is still refused.
    EXPECT_EQ(errorOf([&] { reader.resolve("TINY.TXT"); }),
              "path not found; use spelling returned by browse: TINY.TXT");
    EXPECT_EQ(errorOf([&] { reader.list(reader.resolve("tiny.txt")); }), "path is not a directory");
}

TEST(NtfsReader, CompressedFilesAndReparsePointsAreListedWithTheirReasons) {
    OVL_NTFS_FIXTURE_OR_SKIP(volume, "special");
    MemoryImageSource image(volume);
    NtfsReader reader(image, {1, 0, volume.size(), "NTFS"});
    // Keyed by path, so the listing order does not matter, while an extra or absent entry still
    // makes the comparison fail.
    std::map<std::string, std::string> reasons;
    for (const fs::ImageFile& entry : reader.list(reader.resolve(""))) reasons[entry.path] = entry.unsupportedReason;
    for (const fs::ImageFile& entry : reader.list(reader.resolve("packed")))
        reasons[entry.path] = entry.unsupportedReason;
    // An empty reason marks an entry without a restriction. The folder "packed" has none itself,
    // although the file in it does.
    EXPECT_EQ(reasons, (std::map<std::string, std::string>{
                           {"packed", ""},
                           {"packed/squeezable.txt", "compressed or encrypted NTFS data is not supported yet"},
                           {"plain.txt", ""},
                           {"symbolic", "NTFS reparse points are not extracted or followed"}}));
    const fs::ImageFile compressed = reader.resolve("packed/squeezable.txt");
    EXPECT_EQ(compressed.size, 60000u);  // the declared size stays
    // The error thrown here has the same text as the reason in the listing.
    EXPECT_EQ(errorOf([&] { reader.layout(compressed); }), "compressed or encrypted NTFS data is not supported yet");
    // Asking for streams throws too, so walkWithStreams, which asks every entry for them, could
    // not be run over this volume.
    EXPECT_EQ(errorOf([&] { reader.namedStreams(reader.resolve("symbolic")); }),
              "NTFS reparse points are not extracted or followed");
}

}  // namespace
}  // namespace ovl::fs::ntfs
