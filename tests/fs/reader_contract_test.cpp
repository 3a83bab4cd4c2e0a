// What the reader interface promises every filesystem reader, checked once over each reader's
// own fixture volume (made by real tools, loaded and skipped as that reader's tests do), opened
// the way the program opens it: named by the registry's probe, read through the registry's reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "core/digest.h"
#include "fs/apfs/apfs_test_container.h"
#include "fs/btrfs/btrfs_fixtures.h"
#include "fs/exfat/exfat_fixtures.h"
#include "fs/ext/ext_fixtures.h"
#include "fs/fat/fat_fixtures.h"
#include "fs/filesystem_registry.h"
#include "fs/image_path.h"
#include "fs/iso9660/iso9660_fixtures.h"
#include "fs/ntfs/ntfs_fixtures.h"
#include "fs/udf/udf_fixtures.h"
#include "fs/xfs/xfs_fixtures.h"
#include "image/memory_image_source.h"
#include "test_support/error_text.h"
#include "test_support/volume_walk.h"

namespace ovl::fs {
namespace {

using test::errorOf;

// What a loader hands back. It goes through an out parameter because the skip and assert macros
// return from the function they stand in, which therefore has to be void.
struct FixtureVolume {
    std::vector<std::uint8_t> bytes;
    // Kept beside the bytes because treeFile reads <image>.tree from it later.
    std::filesystem::path folder;
};

// Loaders of <image>.img through each reader's own fixture macro, which skips the test when the
// fixture cannot be made here (a missing tool, no root for a FUSE-filled volume).
#define OVL_CONTRACT_LOADER(function, FIXTURE_OR_SKIP)            \
    void function(const std::string& image, FixtureVolume& out) { \
        FIXTURE_OR_SKIP(bytes, image);                            \
        out.bytes = std::move(bytes);                             \
        out.folder = bytesFolder;                                 \
    }
// Each line defines one loader. The fixture macro declares `bytes` and `bytesFolder` inside it,
// and on a skip it returns before `out` is filled, so callers must check for that before they use
// the volume.
OVL_CONTRACT_LOADER(loadFat, OVL_FAT_FIXTURE_OR_SKIP)
OVL_CONTRACT_LOADER(loadExfat, OVL_EXFAT_FIXTURE_OR_SKIP)
OVL_CONTRACT_LOADER(loadExt, OVL_EXT_FIXTURE_OR_SKIP)
OVL_CONTRACT_LOADER(loadXfs, OVL_XFS_FIXTURE_OR_SKIP)
OVL_CONTRACT_LOADER(loadBtrfs, OVL_BTRFS_FIXTURE_OR_SKIP)
OVL_CONTRACT_LOADER(loadIso9660, OVL_ISO9660_FIXTURE_OR_SKIP)
OVL_CONTRACT_LOADER(loadNtfs, OVL_NTFS_FIXTURE_OR_SKIP)
#undef OVL_CONTRACT_LOADER

void loadApfs(const std::string& image, FixtureVolume& out) {
    if (const std::string reason = test::apfsFixtureSkipReason(); !reason.empty()) GTEST_SKIP() << reason;
    std::string problem;
    // The call also fills `problem`, so it has to come before the check.
    out.folder = test::apfsFixtureFolder(problem);
    ASSERT_EQ(problem, "");
    out.bytes = test::readFileBytes(out.folder / (image + ".img"));
}

// The HFS+ volume that the HFS end-to-end tests read: carved by dd out of an xorriso hybrid.
void loadHfs(const std::string& image, FixtureVolume& out) {
    // Both are static, so the fixtures are looked up once per process and later calls meet the
    // same folder and the same problem.
    static std::string problem;
    static const std::filesystem::path folder = test::cachedFixtureFolder("make_hfs_fixtures.py", problem);
    out.folder = folder;
    if (!problem.empty()) {
        // Three outcomes: a problem that begins with "skipped:" skips the test, any other problem
        // skips it if one of the tools is absent, and with all tools present it is a real failure.
        if (problem.rfind("skipped:", 0) == 0) GTEST_SKIP() << problem;
        for (const char* tool : {"hformat", "hmkdir", "hcopy", "hls", "hdel", "humount", "xorriso", "7zz"}) {
            if (!test::haveProgram(tool)) GTEST_SKIP() << "skipped: " << tool << " is not installed";
        }
        FAIL() << problem;
    }
    out.bytes = test::readFileBytes(out.folder / (image + ".img"));
}

// The UDF bridge disc is an .iso.
void loadUdf(const std::string& image, FixtureVolume& out) {
    // Declares `folder`, or leaves this function when the fixtures cannot be had.
    OVL_UDF_FIXTURES_OR_SKIP(folder);
    out.folder = folder;
    out.bytes = test::readFileBytes(folder / (image + ".iso"));
}

// One row for each reader. The tests below take everything specific to a filesystem from here, so
// another reader is covered by adding a row and a loader.
struct ReaderCase {
    const char* name;  // the test name's suffix
    // May end in a skip or a failure with `out` left incomplete; SetUp checks for both.
    void (*load)(const std::string& image, FixtureVolume& out);
    const char* image;             // the fixture, with <image>.tree: what the tools read in it
    const char* filesystem;        // the probe's name for the volume
    const char* file;              // a regular file some folders down
    const char* treeRoot;          // the leading part of reader paths that <image>.tree leaves out
    const char* modifiedProperty;  // the property that carries the entry's modification time
    const char* deepFolder;        // a folder 64 components down, or "" when the fixture holds none
    const char* tooDeep;           // the reader's refusal of a 65th component
};

// Test output names the reader rather than dumping the record's bytes.
void PrintTo(const ReaderCase& c, std::ostream* out) { *out << c.name; }

// APFS paths start with a volume name that its .tree omits, so "Files/docs/deep/er/leaf.txt" is
// looked up there as "docs/deep/er/leaf.txt". Only the FAT row has a folder deep enough for the
// 64-component test. XFS and ISO 9660 word their refusal differently from the others.
const ReaderCase kReaders[] = {
    {"FAT", loadFat, "fat16", "FAT", "d1/d2/d3/d4/d5/d6/d7/d8/deep.txt", "", "fat_modified_date",
     "deep/l/l/l/l/l/l/l/l/l/l/l/l/l/l/l/l/l/l/l/l/l/l/l/l/l/l/l/l/l/l/l/l/l/l/l/l/l/l/l/l/l/l/l/l/l/l/l/l/l/l/l/l/l/l/"
     "l/l/l/l/l/l/l/l/l",
     "filesystem path is too deep"},
    {"exFAT", loadExfat, "exfat4k", "exFAT", "d1/d2/d3/d4/d5/d6/d7/d8/deep.txt", "", "fat_modified_date", "",
     "filesystem path is too deep"},
    {"ext", loadExt, "ext4-4k", "ext2/3/4", "d1/d2/d3/d4/d5/deep.txt", "", "modified_unix_seconds", "",
     "filesystem path is too deep"},
    {"XFS", loadXfs, "v5", "XFS", "d1/d2/d3/deep.txt", "", "modified_unix_seconds", "", "XFS path is too deep"},
    {"Btrfs", loadBtrfs, "crc32c", "Btrfs", "d1/d2/d3/deep.txt", "", "modified_unix_seconds", "",
     "filesystem path is too deep"},
    {"APFS", loadApfs, "files", "APFS", "Files/docs/deep/er/leaf.txt", "Files/", "modified_unix_seconds", "",
     "filesystem path is too deep"},
    {"HFSplus", loadHfs, "hfsplus", "HFS+", "d1/d2/d3/d4/d5/d6/d7/d8/deep.txt", "", "hfs_modified_seconds_since_1904",
     "", "filesystem path is too deep"},
    {"ISO9660", loadIso9660, "xorriso-rj", "ISO 9660", "d1/d2/d3/d4/d5/d6/d7/d8/d9/d10/deep.txt", "",
     "modified_unix_seconds", "", "ISO 9660 path is too deep"},
    {"UDF", loadUdf, "bridge", "UDF", "deep/1/2/3/4/5/6/7/8/bottom.txt", "", "modified_unix_seconds", "",
     "filesystem path is too deep"},
    {"NTFS", loadNtfs, "ntfs", "NTFS", "d1/d2/d3/d4/d5/d6/d7/d8/deep.txt", "", "ntfs_modified_filetime", "",
     "filesystem path is too deep"},
};

// Cases a reader cannot pass on this fixture, with the reason the test skips them.
struct KnownGap {
    // Has to equal the name in the reader's ReaderCase row.
    const char* reader;
    // The test's name without the "/<reader>" suffix that a parameterized test gets.
    const char* test;
    const char* reason;
};

const KnownGap kKnownGaps[] = {
    {"UDF", "AllocatedRangesAreOrderedDisjointAndHoldTheFilesBytes",
     "genisoimage records no free space on the bridge disc, so the UDF reader refuses its allocated ranges"},
};

// "d1/d2/deep.txt" gives "d1/d2". A path without a slash gives the empty string, which resolves to
// the root.
std::string parentOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// A segment whose bytes the image holds where imageOffset says.
bool placed(const LayoutSegment& segment) { return !segment.sparse && !segment.missing && !segment.decoder; }

// Each test gets its own image and reader, opened in SetUp, so nothing a reader remembers carries
// over from one test to the next.
class ReaderContract : public ::testing::TestWithParam<ReaderCase> {
protected:
    void SetUp() override {
        const ReaderCase& c = GetParam();
        // For a parameterized test this includes the suffix, as in
        // "NestedPathsResolveAndMissingOnesThrow/NTFS".
        const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        for (const KnownGap& gap : kKnownGaps) {
            // The added "/" makes the gap match a complete test name and not merely the beginning
            // of a longer one. A skip or fatal failure in SetUp keeps the test body from running.
            if (c.name == std::string(gap.reader) && test.rfind(std::string(gap.test) + "/", 0) == 0) {
                GTEST_SKIP() << gap.reason;
            }
        }
        FixtureVolume fixture;
        c.load(c.image, fixture);
        // A skip or fatal assertion inside the loader returns only from the loader, so SetUp has
        // to stop by itself before it uses an unfilled fixture.
        if (IsSkipped() || HasFatalFailure()) return;
        folder_ = fixture.folder;
        image_ = std::make_unique<image::MemoryImageSource>(std::move(fixture.bytes));
        const std::uint64_t size = image_->size();
        // The volume is the whole image, from offset 0 to its end, and its filesystem name comes
        // from the probe rather than from the table.
        const volumes::ImageVolume volume{1, 0, size, identifyVolumeFilesystem(*image_, 0, size)};
        // Fatal, because the name selects the reader opened next.
        ASSERT_EQ(volume.filesystem, c.filesystem);
        reader_ = openVolumeReader(*image_, volume);
    }

    // The size and SHA-256 the fixture's tools read for the file at reader path `path`.
    std::pair<std::uint64_t, std::string> treeFile(const std::string& path) {
        const std::string root = GetParam().treeRoot;
        EXPECT_EQ(path.rfind(root, 0), 0u) << path;
        // Ends in a tab so that the path must match in full: "f\ta\t" does not match the entry of
        // "a.txt".
        const std::string line = "f\t" + path.substr(root.size()) + "\t";
        for (const std::string& entry : test::readLines(folder_ / (std::string(GetParam().image) + ".tree"))) {
            if (entry.rfind(line, 0) != 0) continue;
            // The tab between size and hash: for "f\ta\t12\t<hash>" the search starts at the "1",
            // so 12 is the size and the rest of the line is the hash.
            const std::size_t tab = entry.find('\t', line.size());
            return {std::stoull(entry.substr(line.size(), tab - line.size())), entry.substr(tab + 1)};
        }
        ADD_FAILURE() << path << " is not in " << GetParam().image << ".tree";
        // Size 0 and an empty hash. The failure is already recorded, and the caller can go on.
        return {};
    }

    std::filesystem::path folder_;
    std::unique_ptr<image::ImageSource> image_;
    // Declared after image_ and so destroyed before it: the image outlives the reader opened on
    // it.
    std::unique_ptr<FilesystemReader> reader_;
};

TEST_P(ReaderContract, TheEmptyPathAndSlashGiveTheRootDirectory) {
    EXPECT_FALSE(reader_->filesystemName().empty());
    for (const char* spelling : {"", "/"}) {
        const ImageFile root = reader_->resolve(spelling);
        EXPECT_TRUE(root.directory) << spelling;
        EXPECT_EQ(root.path, "") << spelling;
    }
}

TEST_P(ReaderContract, ListingsGiveFullPathsThatResolveToTheSameEntries) {
    // Two folders stand for all: the root, where paths have no prefix, and the nested folder that
    // holds the sample file.
    for (const std::string& folder : {std::string(), parentOf(GetParam().file)}) {
        SCOPED_TRACE("listing of \"" + folder + "\"");
        const std::string prefix = folder.empty() ? "" : folder + "/";
        const std::vector<ImageFile> entries = reader_->list(reader_->resolve(folder));
        EXPECT_FALSE(entries.empty());
        for (const ImageFile& entry : entries) {
            // Fatal, because the next line cuts the prefix off and would otherwise work on an
            // unrelated or shorter path.
            ASSERT_EQ(entry.path.rfind(prefix, 0), 0u) << entry.path;
            const std::string name = entry.path.substr(prefix.size());
            // What follows the prefix must be exactly one component, so a listing may not contain
            // itself, its parent or an entry from deeper down.
            EXPECT_TRUE(name != "" && name != "." && name != ".." && name.find('/') == std::string::npos) << entry.path;
            EXPECT_EQ(normalizeImagePath(entry.path), entry.path);
            // The round trip: a path taken from a listing must resolve as it stands, to an entry
            // with the same kind and size.
            const ImageFile resolved = reader_->resolve(entry.path);
            EXPECT_EQ(resolved.path, entry.path);
            EXPECT_EQ(resolved.directory, entry.directory) << entry.path;
            EXPECT_EQ(resolved.size, entry.size) << entry.path;
        }
    }
}

// Covers three ways to read a folder: list, forEachEntry and then forEachEntryAgain on the same
// directory entry.
TEST_P(ReaderContract, AWalkThatReadsAgainMeetsTheEntriesOfTheListing) {
    using Seen = std::vector<std::tuple<std::string, bool, std::uint64_t, std::uint64_t>>;
    // The fields that make two entries the same here. They are kept in vectors, so the order has
    // to agree too.
    const auto seen = [](const ImageFile& e) { return std::make_tuple(e.path, e.directory, e.size, e.identity); };
    for (const std::string& folder : {std::string(), parentOf(GetParam().file)}) {
        SCOPED_TRACE("folder \"" + folder + "\"");
        const ImageFile directory = reader_->resolve(folder);
        Seen listed;
        for (const ImageFile& entry : reader_->list(directory)) listed.push_back(seen(entry));
        Seen first;
        reader_->forEachEntry(directory, [&](const ImageFile& entry) { first.push_back(seen(entry)); });
        Seen again;
        reader_->forEachEntryAgain(directory, [&](const ImageFile& entry) { again.push_back(seen(entry)); });
        // Three empty results would be equal as well, so the listing must hold something.
        EXPECT_FALSE(listed.empty());
        EXPECT_EQ(first, listed);
        EXPECT_EQ(again, listed);
    }
}

TEST_P(ReaderContract, NestedPathsResolveAndMissingOnesThrow) {
    const std::string path = GetParam().file;
    const ImageFile file = reader_->resolve(path);
    EXPECT_EQ(file.path, path);
    EXPECT_FALSE(file.directory);
    // The expected size is the one the tools read, not another answer from the same reader.
    EXPECT_EQ(file.size, treeFile(path).first);
    EXPECT_TRUE(reader_->resolve(parentOf(path)).directory);
    // A name absent from the root, one absent from an existing folder, and one below a regular
    // file, which cannot have children.
    for (const std::string& missing :
         {std::string("missing entry"), parentOf(path) + "/missing entry", path + "/missing entry"}) {
        // Only asks for some error, since the wording is up to each reader.
        EXPECT_NE(errorOf([&] { reader_->resolve(missing); }), "") << missing;
    }
}

TEST_P(ReaderContract, DirectoriesHaveAnEmptyIntactLayout) {
    for (const std::string& folder : {std::string(), parentOf(GetParam().file)}) {
        const FileLayout layout = reader_->layout(reader_->resolve(folder));
        EXPECT_EQ(layout.state, kLayoutIntact) << folder;
        // Holds even where a folder occupies clusters or blocks: its own storage is not offered as
        // file contents.
        EXPECT_TRUE(layout.segments.empty() && layout.inlineBytes.empty() && layout.gaps.empty()) << folder;
    }
}

TEST_P(ReaderContract, AFilesLayoutCoversItsSizeAndReadsAsTheToolsReadIt) {
    const ImageFile file = reader_->resolve(GetParam().file);
    const FileLayout layout = reader_->layout(file);
    EXPECT_EQ(layout.state, kLayoutIntact) << layout.detail;
    EXPECT_TRUE(layout.gaps.empty());
    // Inline bytes come first in the file, so the first segment has to start where they end.
    std::uint64_t covered = layout.inlineBytes.size();
    for (const LayoutSegment& segment : layout.segments) {
        // Each segment starts where the one before it ended. With lengths 4096 and 100 and no
        // inline bytes, the offsets must be 0 and 4096 and the total 4196. Holes need a segment of
        // their own, or this fails.
        EXPECT_EQ(segment.fileOffset, covered);
        covered += segment.length;
        if (placed(segment)) {
            // Compares the length with the space left instead of adding offset and length, because
            // that sum could wrap around in 64 bits. Sparse, missing and decoded segments are left
            // out, as their imageOffset does not say where plain bytes lie.
            EXPECT_TRUE(segment.imageOffset <= image_->size() && segment.length <= image_->size() - segment.imageOffset)
                << segment.imageOffset << "+" << segment.length;
        }
    }
    EXPECT_EQ(covered, file.size);
    const auto [toolSize, toolSha256] = treeFile(file.path);
    const std::vector<std::uint8_t> bytes = test::layoutBytes(*image_, layout);
    EXPECT_EQ(bytes.size(), toolSize);
    // Compares contents as well: a layout can have the right lengths and still point at the wrong
    // place.
    EXPECT_EQ(core::sha256Hex(bytes.data(), bytes.size()), toolSha256);
}

TEST_P(ReaderContract, AllocatedRangesAreOrderedDisjointAndHoldTheFilesBytes) {
    const std::vector<sources::BadRegion> ranges = reader_->allocatedRanges();
    ASSERT_FALSE(ranges.empty());
    EXPECT_LE(ranges.size(), 100000u);
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        const sources::BadRegion& r = ranges[i];
        EXPECT_TRUE(r.length > 0 && r.offset <= image_->size() && r.length <= image_->size() - r.offset)
            << "range " << i << ": " << r.offset << "+" << r.length;
        if (i > 0) {
            // Strictly less, so touching ranges have to be merged: after 0+4096 the next range may
            // start at 4097 but not at 4096.
            EXPECT_LT(ranges[i - 1].offset + ranges[i - 1].length, r.offset) << "ranges " << i - 1 << " and " << i;
        }
    }
    // The bytes of a file are space the filesystem uses.
    for (const LayoutSegment& segment : reader_->layout(reader_->resolve(GetParam().file)).segments) {
        if (!placed(segment)) continue;
        // Finds the first range that starts after the segment, so the range before it is the only
        // one that can hold the segment's start. With ranges at 0 and 8192, a segment at 8192 is
        // checked against the second. This relies on the order checked above.
        const auto after =
            std::upper_bound(ranges.begin(), ranges.end(), segment.imageOffset,
                             [](std::uint64_t at, const sources::BadRegion& r) { return at < r.offset; });
        // When no range starts at or before the segment, upper_bound gives begin(). That is tested
        // first because there is no element before it to look at.
        const bool inside = after != ranges.begin() &&
                            segment.imageOffset + segment.length <= std::prev(after)->offset + std::prev(after)->length;
        EXPECT_TRUE(inside) << "file bytes at " << segment.imageOffset << "+" << segment.length;
    }
}

TEST_P(ReaderContract, PropertiesCarryTheModificationTimeInDecimal) {
    const std::string path = GetParam().file;
    const std::string modified = GetParam().modifiedProperty;
    // Both the file and its folder must carry the time.
    for (const std::string& entry : {path, parentOf(path)}) {
        const EntryProperties properties = reader_->properties(reader_->resolve(entry));
        EXPECT_TRUE(std::any_of(properties.begin(), properties.end(), [&](const auto& p) {
            return p.first == modified;
        })) << entry;
        for (const auto& [name, value] : properties) {
            // One leading minus sign is allowed, for times before the epoch. A lone "-" leaves an
            // empty string and fails. The rule covers every property, not just the modification
            // time.
            const std::string digits = value.rfind('-', 0) == 0 ? value.substr(1) : value;
            EXPECT_TRUE(!digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos)
                << entry << ": " << name << "=" << value;
        }
    }
}

TEST_P(ReaderContract, PathsPastSixtyFourComponentsAreRefused) {
    const std::string deep = GetParam().deepFolder;
    if (deep.empty()) {
        GTEST_SKIP() << "the fixture volume holds no folder 64 components deep, so a longer path stops at its "
                        "first missing component";
    }
    // 63 slashes separate 64 components. This guards the table row, so that the path below has
    // exactly 65.
    ASSERT_EQ(std::count(deep.begin(), deep.end(), '/'), 63);
    EXPECT_TRUE(reader_->resolve(deep).directory);
    // Comparing the whole message tells the depth refusal apart from an ordinary "not found"
    // error.
    EXPECT_EQ(errorOf([&] { reader_->resolve(deep + "/leaf.txt"); }), GetParam().tooDeep);
}

INSTANTIATE_TEST_SUITE_P(Readers, ReaderContract, ::testing::ValuesIn(kReaders),
                         [](const ::testing::TestParamInfo<ReaderCase>& reader) {
                             // Becomes the test's suffix. GoogleTest accepts only letters, digits
                             // and underscores there, and the names must be unique, hence
                             // "HFSplus" without the plus sign.
                             return std::string(reader.param.name);
                         });

}  // namespace
}  // namespace ovl::fs
