/*
 * Runs whole extractions from a filesystem held in memory and checks what they leave on the host:
 * file and stream bytes, the report, the marker of an unfinished run and the partial output. An
 * extraction first plans by listing the selected tree, then creates the output folder, lists the
 * folders again and fetches each layout as its file is written. Hence refusals while planning
 * leave no output folder, while later failures leave the marker and a report without its final
 * line. Cancels, kills and failed writes run in child processes, since they change or end the
 * whole process. The last groups test the folder and file creation helpers directly.
 */
#include "files/file_extraction.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "core/control.h"
#include "core/digest.h"
#include "files/extraction_output.h"
#include "test_support/cancel_probe_clock.h"
#include "test_support/error_text.h"
#include "test_support/memory_image_source.h"
#include "test_support/temp_dir.h"

namespace ovl::files {
namespace {
namespace fs = std::filesystem;
using test::errorOf;

// A filesystem held in maps: entries in listing order, their layouts, streams and properties.
class TreeReader final : public ovl::fs::FilesystemReader {
public:
    // The reference points into a vector, so the next entry added may leave it dangling. Use it
    // within the same statement, as the unsupported_entry case does.
    ovl::fs::ImageFile& addDirectory(const std::string& path, std::uint64_t identity) {
        ovl::fs::ImageFile dir;
        dir.path = path;
        dir.directory = true;
        dir.identity = identity;
        entries_.push_back(dir);
        return entries_.back();
    }
    ovl::fs::ImageFile& addFile(const std::string& path, std::uint64_t size, ovl::fs::FileLayout layout = {}) {
        ovl::fs::ImageFile file;
        file.path = path;
        file.size = size;
        file.modifiedUnix = 1700000000;
        entries_.push_back(file);
        // Layouts are keyed by path alone: a second file with the same path replaces the first
        // one's layout, though both entries stay in the listing.
        layouts_[path] = std::move(layout);
        return entries_.back();
    }
    void addStream(const std::string& path, const std::string& name, std::uint64_t size, ovl::fs::FileLayout layout) {
        // The stream starts as a copy of its file's entry and so keeps its path and modification
        // time. The file must have been added first, or find throws.
        ovl::fs::ImageFile stream = find(path);
        stream.streamName = name;
        stream.size = size;
        stream.namedStreamCount = 0;
        streams_[path].push_back(stream);
        // A colon joins path and stream name in the key; layout builds the same key, so the two
        // must change together.
        layouts_[path + ":" + name] = std::move(layout);
    }
    void setProperties(const std::string& path, ovl::fs::EntryProperties properties) {
        properties_[path] = std::move(properties);
    }

    ovl::fs::ImageFile rootEntry() override { return root(); }
    std::optional<ovl::fs::ImageFile> findChild(const ovl::fs::ImageFile&, const std::string& path) override {
        return find(path);
    }
    std::vector<ovl::fs::ImageFile> list(const ovl::fs::ImageFile& directory) override {
        if (!directory.directory) throw ToolError("path is not a directory");
        std::vector<ovl::fs::ImageFile> children;
        for (const ovl::fs::ImageFile& e : entries_) {
            const std::size_t slash = e.path.rfind('/');
            // The parent is whatever stands before the last slash, and a path without a slash
            // belongs to the root, whose path is empty. So docs/sub is listed under docs and never
            // under the root.
            const std::string parent = slash == std::string::npos ? "" : e.path.substr(0, slash);
            if (parent == directory.path) children.push_back(e);
        }
        return children;
    }
    void forEachEntry(const ovl::fs::ImageFile& directory,
                      const std::function<void(const ovl::fs::ImageFile&)>& visit) override {
        reads.push_back("list " + directory.path);
        FilesystemReader::forEachEntry(directory, visit);
    }
    void forEachEntryAgain(const ovl::fs::ImageFile& directory,
                           const std::function<void(const ovl::fs::ImageFile&)>& visit) override {
        reads.push_back("again " + directory.path);
        // Both walks call the same base class method by its qualified name, so the listings are
        // the same and only the logged word tells them apart.
        FilesystemReader::forEachEntry(directory, visit);
    }
    ovl::fs::FileLayout layout(const ovl::fs::ImageFile& file) override {
        // The refusal and the directory case leave before the counter moves, so the counter tells
        // how many files really had their layout read.
        if (!file.unsupportedReason.empty()) throw ToolError(file.unsupportedReason);
        if (file.directory) return {};
        ++layoutCalls;
        reads.push_back("layout " + file.path);
        // A file or stream that was never added makes at throw std::out_of_range instead of
        // passing for an empty layout.
        return layouts_.at(file.streamName.empty() ? file.path : file.path + ":" + file.streamName);
    }
    std::vector<ovl::fs::ImageFile> namedStreams(const ovl::fs::ImageFile& file) override {
        const auto it = streams_.find(file.path);
        return it == streams_.end() ? std::vector<ovl::fs::ImageFile>{} : it->second;
    }
    ovl::fs::EntryProperties properties(const ovl::fs::ImageFile& file) override {
        // Properties set for a path replace the base class's answer as a whole. In the first test
        // docs/a.txt is reported with its modification time, while empty.bin shows only the two
        // fields set for it.
        const auto it = properties_.find(file.path);
        return it == properties_.end() ? ovl::fs::FilesystemReader::properties(file) : it->second;
    }
    std::vector<sources::BadRegion> allocatedRanges() override { return {}; }
    std::string filesystemName() override { return "TESTFS"; }

    // The root has identity 1, so a test directory must take another number unless it is meant to
    // look like the root met a second time.
    ovl::fs::ImageFile root() const {
        ovl::fs::ImageFile r;
        r.directory = true;
        r.identity = 1;
        return r;
    }
    ovl::fs::ImageFile find(const std::string& path) const {
        for (const ovl::fs::ImageFile& e : entries_) {
            // The first match wins, so of two entries with one path only the earlier can be
            // selected this way.
            if (e.path == path) return e;
        }
        throw ToolError("no such test entry: " + path);
    }

    int layoutCalls = 0;
    // Each folder listed by the first walk ("list"), by a walk that reads again ("again"), and each
    // file's layout, in order.
    std::vector<std::string> reads;

private:
    std::vector<ovl::fs::ImageFile> entries_;
    std::map<std::string, ovl::fs::FileLayout> layouts_;
    std::map<std::string, std::vector<ovl::fs::ImageFile>> streams_;
    std::map<std::string, ovl::fs::EntryProperties> properties_;
};

// A decoder that hands back bytes derived from the position, or the wrong count when told to.
class CountingDecoder final : public ovl::fs::ExtentDecoder {
public:
    explicit CountingDecoder(std::uint64_t shortBy = 0) : shortBy_(shortBy) {}
    std::vector<std::uint8_t> decode(std::uint64_t offset, std::uint64_t length) override {
        // The minimum keeps the unsigned subtraction from wrapping when fewer bytes are asked for
        // than are to be held back; the answer is then empty.
        std::vector<std::uint8_t> out(length - std::min(length, shortBy_));
        // A byte depends only on its position within the segment, so the expected contents can be
        // computed without knowing how the extraction cuts its requests.
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>((offset + i) * 3 + 1);
        return out;
    }

private:
    std::uint64_t shortBy_;
};

// Byte i is i * 7 + 3 cut to eight bits, so neighbouring bytes differ: byte 100 is 703 - 512 =
// 191.
std::vector<std::uint8_t> patternImage(std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return bytes;
}

// A segment made here is an ordinary copy from the image; a test that wants a sparse, missing or
// decoded one sets that field afterwards.
ovl::fs::LayoutSegment plain(std::uint64_t imageOffset, std::uint64_t fileOffset, std::uint64_t length) {
    ovl::fs::LayoutSegment s;
    s.imageOffset = imageOffset;
    s.fileOffset = fileOffset;
    s.length = length;
    return s;
}

// Gaps count from the start of the file, not of the image. The state is not derived from them, so
// a caller that passes gaps must also pass a state other than intact.
ovl::fs::FileLayout layoutOf(std::vector<ovl::fs::LayoutSegment> segments, std::vector<sources::BadRegion> gaps = {},
                             std::string state = ovl::fs::kLayoutIntact, std::string detail = "") {
    ovl::fs::FileLayout l;
    l.segments = std::move(segments);
    l.gaps = std::move(gaps);
    l.state = std::move(state);
    l.detail = std::move(detail);
    return l;
}

// A file that cannot be opened reads as an empty string. Where an empty file is expected, its
// existence needs a check of its own.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Splitting at line feeds is enough because the report escapes a line feed inside a name, as the
// stream test shows.
std::vector<std::string> reportLines(const fs::path& root) {
    std::vector<std::string> lines;
    std::istringstream in(readFile(root / "extraction-report.ndjson"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string sha256Of(const std::string& bytes) { return core::sha256Hex(bytes.data(), bytes.size()); }

// The range is not checked, so offset plus length must stay within the image.
std::string imageBytes(const std::vector<std::uint8_t>& image, std::size_t offset, std::size_t length) {
    return std::string(image.begin() + static_cast<std::ptrdiff_t>(offset),
                       image.begin() + static_cast<std::ptrdiff_t>(offset + length));
}

class FileExtractionTest : public ::testing::Test {
protected:
    // The image holds 64 KiB, with bytes 40000 to 40099 marked unreadable. The case
    // unreadable_image_bytes reads across that range.
    FileExtractionTest() : image(patternImage(1 << 16), {{40000, 100}}) {}

    ExtractionTotals extract(const ovl::fs::ImageFile& selected, const std::string& name = "out") {
        // The last two arguments come back in the report header as image_sha256 and volume.
        return extractFiles(image, reader, selected, work.path() / name, "ab12", 3);
    }
    // The text is empty when the extraction succeeds, so one comparison serves good and bad cases
    // alike.
    std::string failure(const ovl::fs::ImageFile& selected, const std::string& name = "out") {
        return errorOf([&] { extract(selected, name); });
    }

    test::TempDir work;
    test::MemoryImageSource image;
    TreeReader reader;
};

TEST_F(FileExtractionTest, TheRootGoesUnderFilesWithAReportLinePerEntryAndNoMarker) {
    reader.addDirectory("docs", 7);
    reader.addFile("docs/a.txt", 10, layoutOf({plain(100, 0, 10)}));
    reader.addFile("empty.bin", 0);
    reader.setProperties("empty.bin", {{"created_time", "-5"}, {"attributes", "32"}});

    const ExtractionTotals totals = extract(reader.root());

    const fs::path out = work.path() / "out";
    // Two files with 10 bytes in total; the directory is not counted.
    EXPECT_EQ(totals, (ExtractionTotals{2, 0, 10, 0, 0}));
    EXPECT_EQ(readFile(out / "files/docs/a.txt"), imageBytes(image.bytes(), 100, 10));
    // The size is asked of the filesystem because file_size throws when the file is missing,
    // whereas readFile would return the same empty text either way.
    EXPECT_EQ(fs::file_size(out / "files/empty.bin"), 0u);
    EXPECT_FALSE(fs::exists(out / "INCOMPLETE.txt"));
    EXPECT_FALSE(fs::exists(out / "streams"));
    const std::vector<std::string> expected = {
        R"({"schema":"ostrandvale-file-extraction-v1","image_sha256":"ab12","volume":3,"filesystem":"TESTFS","selected_path":"","gap_fill":"zero"})",
        R"({"path":"docs","kind":"directory"})",
        R"({"path":"docs/a.txt","kind":"file","size":10,"state":"intact","output_sha256":")" +
            sha256Of(imageBytes(image.bytes(), 100, 10)) +
            R"(","detail":"","modified_unix_seconds":1700000000,"gaps":[],"logical_zero_ranges":[]})",
        R"({"path":"empty.bin","kind":"file","size":0,"state":"intact","output_sha256":")" + sha256Of("") +
            R"(","detail":"","created_time":-5,"attributes":32,"gaps":[],"logical_zero_ranges":[]})",
        R"({"complete":true,"files":2,"incomplete_files":0,"streams":0,"incomplete_streams":0})",
    };
    // Comparing whole lines fixes the order of the fields too. The property values are given as
    // text and must appear as bare numbers, such as -5 for created_time.
    EXPECT_EQ(reportLines(out), expected);
}

TEST_F(FileExtractionTest, TheWritingReadsTheFoldersOfThePlanAgainAsRepeatedReads) {
    // A reader that spends a budget for its whole life must not pay twice for the folders the
    // plan read: the writing lists each of them again through forEachEntryAgain, and nothing else.
    reader.addDirectory("docs", 7);
    reader.addFile("docs/a.txt", 10, layoutOf({plain(100, 0, 10)}));
    reader.addDirectory("docs/sub", 8);
    reader.addFile("empty.bin", 0);

    EXPECT_EQ(extract(reader.root()), (ExtractionTotals{2, 0, 10, 0, 0}));
    // The plan lists all three folders before the first layout is read. The writing then goes
    // depth first, so each layout is read between the repeated listings, and empty.bin comes last
    // because it follows docs in the root.
    EXPECT_EQ(reader.reads, (std::vector<std::string>{"list ", "list docs", "list docs/sub", "again ", "again docs",
                                                      "layout docs/a.txt", "again docs/sub", "layout empty.bin"}));
}

TEST_F(FileExtractionTest, NamesLongerThanTheOutputHoldsAreShortenedAndReportedBesideTheFullName) {
    // 100 CJK characters are 300 bytes of UTF-8, a folder of 43 escaped Cyrillic letters 258.
    std::string cjk;
    for (int i = 0; i < 100; ++i) cjk += "\xE6\x97\xA5";
    std::string cyrillic;
    for (int i = 0; i < 43; ++i) cyrillic += "%D0%96";
    reader.addDirectory(cyrillic, 2);
    reader.addFile(cyrillic + "/" + cjk, 3, layoutOf({plain(0, 0, 3)}));
    reader.addFile(cyrillic + "/short.txt", 2, layoutOf({plain(10, 0, 2)}));

    EXPECT_EQ(extract(reader.root()), (ExtractionTotals{2, 0, 5, 0, 0}));

    const fs::path out = work.path() / "out";
    // A long name becomes at most its first 230 bytes, a tilde and 16 hex digits of the SHA-256 of
    // the full name: 247 bytes for this folder.
    const std::string folder = cyrillic.substr(0, 230) + "~" + sha256Of(cyrillic).substr(0, 16);
    // A cut at 230 would split a three-byte character, so it moves back to 228, which is 76 whole
    // characters.
    const std::string file = cjk.substr(0, 228) + "~" + sha256Of(cjk).substr(0, 16);
    EXPECT_EQ(readFile(out / "files" / folder / file), imageBytes(image.bytes(), 0, 3));
    EXPECT_EQ(readFile(out / "files" / folder / "short.txt"), imageBytes(image.bytes(), 10, 2));
    const std::vector<std::string> lines = reportLines(out);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[1], R"({"path":")" + cyrillic + R"(","kind":"directory","output_path":"files/)" + folder + R"("})");
    // The path field keeps the full name, so the entry can still be matched to the image.
    EXPECT_EQ(lines[2].substr(0, lines[2].find(",\"kind\"")), R"({"path":")" + cyrillic + "/" + cjk + R"(")");
    EXPECT_NE(lines[2].find(R"(,"output_path":"files/)" + folder + "/" + file + R"(",)"), std::string::npos)
        << lines[2];
    // Below a shortened folder every written path differs from the entry's and is reported.
    EXPECT_NE(lines[3].find(R"(,"output_path":"files/)" + folder + R"(/short.txt",)"), std::string::npos) << lines[3];
    EXPECT_FALSE(fs::exists(out / "INCOMPLETE.txt"));
}

TEST_F(FileExtractionTest, ADeepFileGetsItsParentFoldersButNoDirectoryLines) {
    reader.addDirectory("a", 2);
    reader.addDirectory("a/b", 3);
    reader.addFile("a/b/c.txt", 3, layoutOf({plain(0, 0, 3)}));
    // Selecting a file skips the listing of its parents, yet its output keeps the full path from
    // the root.
    extract(reader.find("a/b/c.txt"));
    const fs::path out = work.path() / "out";
    EXPECT_EQ(readFile(out / "files/a/b/c.txt"), imageBytes(image.bytes(), 0, 3));
    const std::vector<std::string> lines = reportLines(out);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find(R"("selected_path":"a/b/c.txt")"), std::string::npos);
    // Searching backwards from position 0 can match only there, so this tests how the line begins.
    EXPECT_EQ(lines[1].rfind(R"({"path":"a/b/c.txt","kind":"file")", 0), 0u);
}

TEST_F(FileExtractionTest, LayoutsBecomeBytesWithGapsZeroedAndTheTailFilled) {
    const auto zeros = [](std::size_t n) { return std::string(n, '\0'); };
    const auto img = [&](std::size_t offset, std::size_t length) { return imageBytes(image.bytes(), offset, length); };
    // The ten inline bytes fill the file up to offset 10, exactly where the segment starts. The
    // gap covers bytes 2 to 4 and so shows that gaps zero inline bytes as well.
    ovl::fs::FileLayout inlineThenSegment = layoutOf({plain(200, 10, 5)}, {{2, 3}}, ovl::fs::kLayoutPartial);
    inlineThenSegment.inlineBytes = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
    // Inline bytes end at 10 and the segment starts at 12, so nothing describes bytes 10 and 11.
    // Such a hole is refused and not filled with zeros.
    ovl::fs::FileLayout holeAfterInline = layoutOf({plain(200, 12, 5)});
    holeAfterInline.inlineBytes.assign(10, 'x');
    // Sparse and missing ranges both come out as zeros. The difference shows in the report: a
    // sparse range is listed as logical zeros, a missing one under the gaps its layout gives.
    ovl::fs::LayoutSegment sparse = plain(0, 4096, 100);
    sparse.sparse = true;
    ovl::fs::LayoutSegment missing = plain(0, 4096, 100);
    missing.missing = true;
    // Nearly three pieces of 1 MiB, so the decoder has to be asked more than once, with a growing
    // offset.
    ovl::fs::LayoutSegment decoded = plain(0, 0, 3000000);
    decoded.decoder = std::make_shared<CountingDecoder>();
    // This decoder returns nine bytes where ten are asked for, which must stop the extraction and
    // not be padded.
    ovl::fs::LayoutSegment shortDecoded = plain(0, 0, 10);
    shortDecoded.decoder = std::make_shared<CountingDecoder>(1);
    std::string decodedBytes(3000000, '\0');
    for (std::size_t i = 0; i < decodedBytes.size(); ++i) decodedBytes[i] = static_cast<char>(i * 3 + 1);
    std::string gapped = img(1000, 300);
    gapped.replace(100, 50, zeros(50));
    // Cluster-sized segments past one 1 MiB piece: runs of four adjacent in the image, then a
    // jump; a gap across the piece boundary.
    std::vector<ovl::fs::LayoutSegment> clusters;
    std::string clusterBytes;
    for (std::uint64_t i = 0; i < 320; ++i) {
        // Segments 0 to 3 lie at 0, 4000, 8000 and 12000, segment 4 jumps to 16000, and segment 12
        // is back at 0. The highest end is 48000, within the 65536 bytes of the image.
        const std::uint64_t at = i / 4 % 3 * 16000 + i % 4 * 4000;
        clusters.push_back(plain(at, i * 4000, 4000));
        clusterBytes += img(at, 4000);
    }
    // The gap covers 1048000 to 1048999 and so lies across the piece boundary at 1048576.
    clusterBytes.replace(1048000, 1000, zeros(1000));
    // A file large enough to be written in blocks on threads of their own: its size no multiple
    // of a block or of a device sector, gaps across the block boundaries at 4 and 16 MiB, a
    // decoded run inside, and zeros after the last segment that start within a block.
    constexpr std::uint64_t kMiB = 1 << 20;
    std::vector<ovl::fs::LayoutSegment> large;
    std::string largeBytes;
    for (std::uint64_t i = 0; i < 300; ++i) {
        // The start cycles through 0, 2000 and 4000, so a segment ends at 64000 at most and stays
        // inside the image.
        large.push_back(plain(i % 3 * 2000, i * 60000, 60000));
        largeBytes += img(i % 3 * 2000, 60000);
    }
    // The file offset is taken from the bytes collected so far, 300 * 60000 = 18000000. This must
    // run before the decoded bytes are appended.
    ovl::fs::LayoutSegment largeDecoded = plain(0, largeBytes.size(), 1000003);
    largeDecoded.decoder = std::make_shared<CountingDecoder>();
    large.push_back(largeDecoded);
    // The decoder's offsets count from the start of its segment: the byte at file offset 18000000
    // is expected to be 1, the value for position 0.
    for (std::size_t i = 0; i < largeDecoded.length; ++i) largeBytes += static_cast<char>(i * 3 + 1);
    // No segment describes these last 5000 bytes. They are part of the file only through its size,
    // so the extraction has to fill them itself.
    largeBytes += zeros(5000);
    // The first gap crosses 16777216, the second 4194304. They are not in ascending order, and the
    // report must list them in the order given.
    const std::vector<sources::BadRegion> largeGaps = {{16 * kMiB - 10, 20}, {4 * kMiB - 700, 1500}};
    for (const sources::BadRegion& gap : largeGaps) largeBytes.replace(gap.offset, gap.length, zeros(gap.length));

    struct Case {
        std::string name;
        std::uint64_t size;
        ovl::fs::FileLayout layout;
        std::string bytes;  // what the output holds; empty with an error
        std::string error;
        std::string reportPart;
    };
    // A tail that no segment covers is zeroed without costing the file its intact state: 5000 -
    // 4096 = 904 bytes in short_segment. A segment longer than the file is written whole, so
    // longer_than_size leaves 20 bytes while the report still says size 10. In
    // segment_outside_image the read would end at 65540, four bytes past the image.
    const std::vector<Case> cases = {
        {"short_segment", 5000, layoutOf({plain(0, 0, 4096)}), img(0, 4096) + zeros(904), "", R"("state":"intact")"},
        {"metadata_only", 3000, layoutOf({}, {}, ovl::fs::kLayoutMetadataOnly, "chain broke"), zeros(3000), "",
         R"("state":"metadata-only","output_sha256":")" + sha256Of(zeros(3000)) + R"(","detail":"chain broke")"},
        {"gap_in_segment", 300, layoutOf({plain(1000, 0, 300)}, {{100, 50}}, ovl::fs::kLayoutPartial), gapped, "",
         R"("gaps":[{"offset":100,"length":50}],"logical_zero_ranges":[])"},
        // The image's own unreadable bytes are read as they are; only the layout's gaps zero.
        {"unreadable_image_bytes", 200, layoutOf({plain(39950, 0, 200)}), img(39950, 200), "", R"("state":"intact")"},
        {"sparse", 4196, layoutOf({plain(0, 0, 4096), sparse}), img(0, 4096) + zeros(100), "",
         R"("gaps":[],"logical_zero_ranges":[{"offset":4096,"length":100}])"},
        {"missing", 4196, layoutOf({plain(0, 0, 4096), missing}, {{4096, 100}}, ovl::fs::kLayoutPartial),
         img(0, 4096) + zeros(100), "", R"("gaps":[{"offset":4096,"length":100}],"logical_zero_ranges":[])"},
        {"inline_then_segment", 15, inlineThenSegment, "01" + zeros(3) + "56789" + img(200, 5), "",
         R"("state":"partial")"},
        {"decoded_in_pieces", 3000000, layoutOf({decoded}), decodedBytes, "", R"("state":"intact")"},
        {"longer_than_size", 10, layoutOf({plain(0, 0, 20)}), img(0, 20), "", R"("size":10,)"},
        {"hole_after_inline", 17, holeAfterInline, "", "non-contiguous extraction layout", ""},
        {"segment_out_of_order", 20, layoutOf({plain(0, 10, 10), plain(0, 0, 10)}), "",
         "non-contiguous extraction layout", ""},
        {"decoder_short", 10, layoutOf({shortDecoded}), "", "filesystem reader decoded the wrong number of bytes", ""},
        {"clusters_across_pieces", 1280000, layoutOf(clusters, {{1048000, 1000}}, ovl::fs::kLayoutPartial),
         clusterBytes, "", R"("gaps":[{"offset":1048000,"length":1000}])"},
        {"segment_outside_image", 10, layoutOf({plain(65530, 0, 10)}), "", "invalid or oversized image read", ""},
        {"large_across_blocks", largeBytes.size(), layoutOf(large, largeGaps, ovl::fs::kLayoutPartial), largeBytes, "",
         R"("gaps":[{"offset":16777206,"length":20},{"offset":4193604,"length":1500}])"},
        {"large_segment_outside_image", 20 * kMiB, layoutOf({plain(0, 0, 4 * kMiB)}), "",
         "invalid or oversized image read", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reader.addFile(c.name, c.size, c.layout);
        // The reader gathers the files of all cases, but only this one is selected, into a folder
        // named after the case.
        const std::string error = failure(reader.find(c.name), c.name);
        const fs::path out = work.path() / c.name;
        EXPECT_EQ(error, c.error);
        // Each error here arises after the output folder exists, so the marker stays and no line
        // is written for the file that failed.
        if (!c.error.empty()) {
            EXPECT_TRUE(fs::exists(out / "INCOMPLETE.txt"));
            EXPECT_EQ(reportLines(out).size(), 1u);  // the header only
            continue;
        }
        EXPECT_EQ(readFile(out / "files" / c.name), c.bytes);
        const std::vector<std::string> lines = reportLines(out);
        ASSERT_EQ(lines.size(), 3u);
        // The digest covers the bytes as written, zeros for gaps and tail included, so it can be
        // checked against the output alone.
        EXPECT_NE(lines[1].find(R"("output_sha256":")" + sha256Of(c.bytes)), std::string::npos) << lines[1];
        EXPECT_NE(lines[1].find(c.reportPart), std::string::npos) << lines[1];
        // A state other than intact counts the file as incomplete, yet the run itself still ends
        // with complete set to true.
        const bool intact = c.layout.state == ovl::fs::kLayoutIntact;
        EXPECT_EQ(lines[2], std::string(R"({"complete":true,"files":1,"incomplete_files":)") + (intact ? "0" : "1") +
                                R"(,"streams":0,"incomplete_streams":0})");
    }
}

TEST_F(FileExtractionTest, NamedStreamsFollowTheirEntryAndAreNumberedInPlanOrder) {
    reader.addDirectory("d", 4);
    reader.addFile("d/f.txt", 4, layoutOf({plain(10, 0, 4)}));
    reader.addStream("d/f.txt", "Zone.Identifier", 6, layoutOf({plain(20, 0, 6)}));
    // The gap covers the whole stream, so both bytes come out zero although the segment points at
    // real image data. The quote and line feed in the name must come out escaped in the report.
    reader.addStream("d/f.txt", "tag\"\n", 2, layoutOf({plain(30, 0, 2)}, {{0, 2}}, ovl::fs::kLayoutMissing));

    const ExtractionTotals totals = extract(reader.root());

    const fs::path out = work.path() / "out";
    // 4 + 6 + 2 = 12 bytes. The incomplete stream counts among the streams only; its file stays
    // complete.
    EXPECT_EQ(totals, (ExtractionTotals{1, 0, 12, 2, 1}));
    EXPECT_EQ(readFile(out / "files/d/f.txt"), imageBytes(image.bytes(), 10, 4));
    // Output names are numbers from 1, so a stream name never has to be valid on the host. The
    // report line links number and name.
    EXPECT_EQ(readFile(out / "streams/1.bin"), imageBytes(image.bytes(), 20, 6));
    EXPECT_EQ(readFile(out / "streams/2.bin"), std::string(2, '\0'));
    const std::vector<std::string> lines = reportLines(out);
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[1], R"({"path":"d","kind":"directory"})");
    EXPECT_NE(lines[2].find(R"("path":"d/f.txt","kind":"file")"), std::string::npos);
    EXPECT_NE(lines[3].find(R"("path":"d/f.txt","kind":"stream","size":6,"state":"intact")"), std::string::npos);
    EXPECT_NE(lines[3].find(R"("stream_name":"Zone.Identifier","output_path":"streams/1.bin","modified_unix_seconds")"),
              std::string::npos);
    EXPECT_NE(lines[4].find(R"("state":"missing")"), std::string::npos);
    EXPECT_NE(lines[4].find(R"("stream_name":"tag\"\u000a","output_path":"streams/2.bin")"), std::string::npos);
    EXPECT_NE(lines[4].find(R"("gaps":[{"offset":0,"length":2}])"), std::string::npos);
    EXPECT_EQ(lines[5], R"({"complete":true,"files":1,"incomplete_files":0,"streams":2,"incomplete_streams":1})");
}

TEST_F(FileExtractionTest, PlanningRefusalsComeBeforeAnythingIsCreated) {
    const auto deepTree = [](TreeReader& r) {
        std::string path = "d";
        for (std::uint64_t level = 0; level < 66; ++level) {
            // Every level gets its own identity, so the refusal comes from the depth and not from
            // the check for aliased directories.
            r.addDirectory(path, 10 + level);
            path += "/d";
        }
    };
    struct Case {
        std::string name;
        std::function<void(TreeReader&)> build;
        std::string error;
    };
    // The sizes in size_overflow add up to UINT64_MAX + 1, one more than the sum can hold. The 2
    // to the 62 bytes in no_room do fit the sum, so the extraction is refused for lack of free
    // space instead.
    const std::vector<Case> cases = {
        {"aliased_directory",
         [](TreeReader& r) {
             r.addDirectory("a", 5);
             r.addDirectory("a/again", 5);
         },
         "a/again: aliased or cyclic directory tree"},
        {"directory_aliasing_the_root", [](TreeReader& r) { r.addDirectory("x", 1); },
         "x: aliased or cyclic directory tree"},
        {"unsupported_entry",
         [](TreeReader& r) { r.addFile("link", 0).unsupportedReason = "symbolic link not extracted"; },
         "link: symbolic link not extracted"},
        {"too_deep", deepTree, "extraction exceeds its depth or entry limit"},
        {"size_overflow",
         [](TreeReader& r) {
             r.addFile("big1", UINT64_MAX - 5);
             r.addFile("big2", 6);
         },
         "extraction size overflow"},
        {"stream_without_name",
         [](TreeReader& r) {
             r.addFile("f", 1);
             r.addStream("f", "", 1, {});
         },
         "invalid or unsupported named stream"},
        {"stream_of_a_directory",
         [](TreeReader& r) {
             r.addDirectory("d", 2);
             r.addStream("d", "note", 1, {});
         },
         "invalid or unsupported named stream"},
        {"no_room", [](TreeReader& r) { r.addFile("huge", std::uint64_t{1} << 62); },
         "not enough free space for selected files"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new reader for each case keeps the bad entries of one case out of the next and starts
        // the layout counter at 0.
        TreeReader fresh;
        c.build(fresh);
        const std::string error =
            errorOf([&] { extractFiles(image, fresh, fresh.root(), work.path() / c.name, "", 1); });
        EXPECT_EQ(error, c.error);
        EXPECT_FALSE(fs::exists(work.path() / c.name));
        // Planning works from the listed entries alone, so a refusal must come before any layout
        // is read.
        EXPECT_EQ(fresh.layoutCalls, 0);
    }
}

TEST_F(FileExtractionTest, TheEntryLimitCountsEveryPlannedRecord) {
    // The files are empty and lie directly in the root, so neither size, free space nor depth can
    // be what refuses them.
    for (int i = 0; i < 100001; ++i) reader.addFile("f" + std::to_string(i), 0);
    EXPECT_EQ(failure(reader.root()), "extraction exceeds its depth or entry limit");
    EXPECT_FALSE(fs::exists(work.path() / "out"));
}

TEST_F(FileExtractionTest, NothingOnTheHostIsReusedOrFollowed) {
    reader.addFile("f", 1, layoutOf({plain(0, 0, 1)}));
    // An existing output folder.
    fs::create_directory(work.path() / "exists");
    EXPECT_EQ(failure(reader.root(), "exists"),
              "extraction requires a new directory: " + (work.path() / "exists").string());
    // The refusal must not put a marker or a report into a folder that was there before.
    EXPECT_TRUE(fs::is_empty(work.path() / "exists"));
    // A missing parent of the output.
    EXPECT_THROW(extract(reader.root(), "missing/out"), fs::filesystem_error);
    // Only the output folder itself is created, never the folders above it.
    EXPECT_FALSE(fs::exists(work.path() / "missing"));
    // An output named through a link to a folder is written in the folder the link names.
    fs::create_directory(work.path() / "real");
    fs::create_directory_symlink(work.path() / "real", work.path() / "via");
    // Here the link stands above the output folder and is followed. Links met below the output are
    // refused, as the folder tests further down show.
    extract(reader.root(), "via/out");
    EXPECT_TRUE(fs::is_regular_file(work.path() / "real/out/files/f"));
}

TEST_F(FileExtractionTest, EntriesThatMeetOnOneHostPathStopTheExtraction) {
    reader.addFile("same", 1, layoutOf({plain(0, 0, 1)}));
    reader.addFile("same", 1, layoutOf({plain(0, 0, 1)}));
    const fs::path out = work.path() / "out";
    // Planning lets both entries through; the second fails when its file is to be created, because
    // creation is exclusive. By then the output exists, so the marker stays.
    EXPECT_EQ(failure(reader.root()), "cannot create extraction file exclusively: " + (out / "files/same").string());
    EXPECT_TRUE(fs::exists(out / "INCOMPLETE.txt"));

    TreeReader dirs;
    // Different identities get both directories past the alias check, so they meet only when the
    // second folder is made on the host.
    dirs.addDirectory("d", 2);
    dirs.addDirectory("d", 3);
    EXPECT_EQ(errorOf([&] { extractFiles(image, dirs, dirs.root(), work.path() / "dirs", "", 1); }),
              "extraction requires a new directory: " + (work.path() / "dirs/files/d").string());
}

TEST_F(FileExtractionTest, ReceiptFieldsAreCheckedAfterTheOutputIsWritten) {
    // The first three break the rule for names (empty, upper case, hyphen), the other four the
    // rule for values (empty, fraction, letter, lone minus). A name like created_time and a value
    // like -5 pass in the first test.
    const std::vector<ovl::fs::EntryProperties> bad = {
        {{"", "1"}}, {{"Upper", "1"}}, {{"a-b", "1"}}, {{"ok", ""}}, {{"ok", "1.5"}}, {{"ok", "x"}}, {{"ok", "-"}},
    };
    int n = 0;
    for (const ovl::fs::EntryProperties& properties : bad) {
        SCOPED_TRACE(properties[0].first + "=" + properties[0].second);
        TreeReader r;
        r.addFile("f", 2, layoutOf({plain(0, 0, 2)}));
        r.setProperties("f", properties);
        // The counter gives each case its own output name, since an existing folder would be
        // refused with another error.
        const fs::path out = work.path() / ("bad" + std::to_string(n++));
        EXPECT_EQ(errorOf([&] { extractFiles(image, r, r.root(), out, "", 1); }),
                  "invalid receipt field from filesystem reader");
        // The file already stands complete under its own name when the field is refused; only its
        // report line is missing.
        EXPECT_EQ(readFile(out / "files/f"), imageBytes(image.bytes(), 0, 2));
        EXPECT_TRUE(fs::exists(out / "INCOMPLETE.txt"));
        EXPECT_EQ(reportLines(out).size(), 1u);
    }
}

// A decoder of bytes 1 that interrupts the extraction as it hands over its piece number `at`
// (from 0): it asks for the cancel, or its process dies as under kill -9 or a power cut.
class InterruptingDecoder final : public ovl::fs::ExtentDecoder {
public:
    InterruptingDecoder(int at, std::function<void()> interrupt) : at_(at), interrupt_(std::move(interrupt)) {}
    std::vector<std::uint8_t> decode(std::uint64_t, std::uint64_t length) override {
        // The interrupt runs before the piece is returned. With 0 the first piece still reaches
        // the writer, which is why the small cancel case keeps exactly 1 MiB.
        if (pieces_++ == at_) interrupt_();
        // Bytes of 1 set written data apart from reserved space, which reads as zeros.
        return std::vector<std::uint8_t>(length, 1);
    }

private:
    int at_;
    std::function<void()> interrupt_;
    int pieces_ = 0;
};

TEST(FileExtractionDeathTest, ACancelDuringTheCopyLeavesTheMarkerAndNoFinalLine) {
    // A small file is written as it goes; a large one's blocks are written on threads of their
    // own into a file whose size was reserved, and what stays of it is the blocks written in
    // order, never the reserved size.
    struct Case {
        const char* name;
        std::uint64_t size;
        int cancelAt;
        bool blocks;         // the output holds whole 4 MiB blocks, at most `length` bytes
        std::size_t length;  // else exactly this many
    };
    // In the large case the cancel comes with the tenth piece of 1 MiB, inside the third block. At
    // most two whole blocks, 8 MiB, can stand before it.
    const Case cases[] = {
        {"small", 3 << 20, 0, false, 1 << 20},
        {"large", 40 << 20, 9, true, 8 << 20},
    };
    // In this style the child starts the test program afresh instead of going on from a fork of a
    // process that may have threads. Code before the death statement therefore runs again in the
    // child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir work;
        test::TempDir control;
        EXPECT_EXIT(
            {
                // The marker is probed on a timer: the clock moves by the interval as the cancel
                // comes, so that the next probe sees it.
                core::setCancelProbeClock(&test::standingClockNow);
                core::setControlDirectory(control.path());
                test::MemoryImageSource image(patternImage(1 << 16));
                TreeReader reader;
                ovl::fs::LayoutSegment s = plain(0, 0, c.size);
                const fs::path cancel = control.path() / "cancel";
                s.decoder = std::make_shared<InterruptingDecoder>(c.cancelAt, [cancel] {
                    // The marker has to exist before the clock moves, or the probe that falls due
                    // would find nothing.
                    std::ofstream(cancel).put('x');
                    test::moveStandingClock(core::kCancelMarkerInterval);
                });
                reader.addFile("big", c.size, layoutOf({s}));
                const fs::path out = work.path() / "out";
                try {
                    extractFiles(image, reader, reader.root(), out, "", 1);
                } catch (const CancelledError& e) {
                    // What was written stays under the partial name, never under the file's own.
                    const std::string left = readFile(out / "partial-output.incomplete");
                    const bool sized =
                        c.blocks ? left.size() <= c.length && left.size() % (4 << 20) == 0 : left.size() == c.length;
                    // Four things must hold besides the message and the size: the marker exists,
                    // the file's own name does not, every byte left is 1, and the report has only
                    // its header.
                    const bool ok = std::string(e.what()) == "cancelled by user during extracting file bytes" &&
                                    fs::exists(out / "INCOMPLETE.txt") && !fs::exists(out / "files/big") && sized &&
                                    left.find_first_not_of('\x01') == std::string::npos && reportLines(out).size() == 1;
                    // Exit code 0 means all checks held and 2 that one failed. The 3 below means
                    // the extraction finished without being cancelled. The parent accepts only 0.
                    std::exit(ok ? 0 : 2);
                }
                std::exit(3);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

TEST(FileExtractionDeathTest, AKilledExtractionLeavesNoFileThatLooksComplete) {
    // Files written before the kill are whole under their names; the one being written (a large
    // one is reserved at its full size at once) is under the partial name only.
    const struct {
        const char* name;
        std::uint64_t size;
    } cases[] = {{"small", 3 << 20}, {"large", 40 << 20}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir work;
        const fs::path out = work.path() / "out";
        // The extraction runs in a child that dies in the middle; this process looks at what it left.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            test::MemoryImageSource image(patternImage(1 << 16));
            TreeReader reader;
            // Added before the large file and so written first: it must be finished when the
            // process dies.
            reader.addFile("done", 5, layoutOf({plain(0, 0, 5)}));
            ovl::fs::LayoutSegment s = plain(0, 0, c.size);
            // _Exit in the third piece ends the process without unwinding, so no cleanup code of
            // the extraction can run, much as under a kill.
            s.decoder = std::make_shared<InterruptingDecoder>(2, [] { std::_Exit(0); });
            reader.addFile("big", c.size, layoutOf({s}));
            try {
                extractFiles(image, reader, reader.root(), out, "", 1);
            } catch (...) {
            }
            // Reached only when the extraction ended or threw without dying in the decoder. The
            // code 3 then fails the check in the parent.
            std::_Exit(3);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // The exit status may be read only after a normal exit, so this assertion has to come
        // first.
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_EQ(WEXITSTATUS(status), 0);
        EXPECT_TRUE(fs::exists(out / "INCOMPLETE.txt"));
        EXPECT_EQ(readFile(out / "files/done").size(), 5u);
        EXPECT_FALSE(fs::exists(out / "files/big"));
        // The name is the same for every file being written, so what was cut off is found here
        // whatever the entry was called.
        EXPECT_TRUE(fs::exists(out / "partial-output.incomplete"));
    }
}

// In a child: extracts one file of `size` bytes with files limited to `limit` bytes; 0 when the
// extraction failed as a write to a full disk does.
int extractUnderFileSizeLimit(const fs::path& out, std::uint64_t size, rlim_t limit) {
    const rlimit fileSize{limit, RLIM_INFINITY};
    // The limit holds for the whole process and stays in force, so this function may run only in a
    // child. Code 4 keeps a refused limit apart from a failed check.
    if (::setrlimit(RLIMIT_FSIZE, &fileSize) != 0) return 4;
    // By default this signal ends the process at the first write past the limit. Ignored, the
    // write returns an error that the extraction can report.
    std::signal(SIGXFSZ, SIG_IGN);
    test::MemoryImageSource image(patternImage(1 << 16));
    TreeReader reader;
    ovl::fs::LayoutSegment s = plain(0, 0, size);
    // The decoder makes up its bytes, so the file can be far larger than the 64 KiB image.
    s.decoder = std::make_shared<CountingDecoder>();
    reader.addFile("f", size, layoutOf({s}));
    const std::string error = errorOf([&] { extractFiles(image, reader, reader.root(), out, "", 1); });
    // The marker and the report are small enough to stay under the limit, so they can still be
    // written and checked.
    const bool ok = error == "failed writing extracted output (check free space)" &&
                    fs::exists(out / "INCOMPLETE.txt") && reportLines(out).size() == 1;
    return ok ? 0 : 2;
}

TEST(FileExtractionDeathTest, AFailedWriteOfASmallOrLargeFileSaysSoAndLeavesTheMarker) {
    // A file size limit fails the writes past it (EFBIG) as a full disk would: in the middle of
    // a small file, of a large one's blocks, or only its short tail after every whole block.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* name;
        std::uint64_t size;
        rlim_t limit;
    };
    // The small file passes its limit after 1 MiB. A limit of 6 MiB falls inside the second 4 MiB
    // block. In large_tail the limit equals the five whole blocks, so only the last 100 bytes
    // fail.
    const Case cases[] = {
        {"small", 3 << 20, 1 << 20},
        {"large", 20 << 20, 6 << 20},
        {"large_tail", (20 << 20) + 100, 20 << 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir work;
        // The function's result becomes the exit code of the child, so 2 and 4 both fail here.
        EXPECT_EXIT(std::exit(extractUnderFileSizeLimit(work.path() / "out", c.size, c.limit)),
                    ::testing::ExitedWithCode(0), "");
    }
}

TEST(ExtractionOutputTest, ParentsMustBeRealDirectoriesAndNewOnesMustBeNew) {
    test::TempDir work;
    const fs::path w = work.path();
    fs::create_directory(w / "real");
    fs::create_directory_symlink(w / "real", w / "link");
    std::ofstream(w / "file").put('x');
    EXPECT_EQ(errorOf([&] { requireRealParentDirectory(w / "real"); }), "");
    EXPECT_EQ(errorOf([&] { requireRealParentDirectory(w / "link/sub"); }),
              "extraction parent must be a real directory: " + (w / "link/sub").string());
    // The link leads to a real folder and is refused all the same: the check looks at the name
    // itself, not at what it resolves to.
    EXPECT_EQ(errorOf([&] { requireRealParentDirectory(w / "link"); }),
              "extraction parent must be a real directory: " + (w / "link").string());
    EXPECT_EQ(errorOf([&] { requireRealParentDirectory(w / "file"); }),
              "extraction parent must be a real directory: " + (w / "file").string());

    // Creating a folder checks its parent first, so the message names the link and not the new
    // folder.
    EXPECT_EQ(errorOf([&] { requireNewExtractionDirectory(w / "link/new"); }),
              "extraction parent must be a real directory: " + (w / "link").string());
    EXPECT_FALSE(fs::exists(w / "real/new"));
    // This call creates the folder, which is what makes the identical call after it fail. The
    // order of the two matters.
    EXPECT_EQ(errorOf([&] { requireNewExtractionDirectory(w / "real/new"); }), "");
    EXPECT_EQ(errorOf([&] { requireNewExtractionDirectory(w / "real/new"); }),
              "extraction requires a new directory: " + (w / "real/new").string());

    // Exclusive creation never opens an existing name, nor writes through a link.
    fs::create_symlink(w / "target", w / "dangling");
    // The dangling link stands for a name that exists while its target does not. An ordinary
    // create would follow it and make the target, which the check below the loop rules out.
    for (const char* name : {"file", "dangling"}) {
        EXPECT_EQ(errorOf([&] { createExclusiveFile(w / name); }),
                  "cannot create extraction file exclusively: " + (w / name).string());
    }
    EXPECT_FALSE(fs::exists(w / "target"));
    EXPECT_EQ(readFile(w / "file"), "x");
}

TEST(ExtractionOutputTest, EachFolderIsCheckedOnceWhenEnteredAndHeldByItsDescriptor) {
    test::TempDir work;
    const fs::path files = work.path() / "files";
    const fs::path away = work.path() / "away";
    fs::create_directory(files);
    fs::create_directory(away);
    ExtractionFolders folders(files);
    // Writes one byte through the folder's descriptor, not its path, and closes the file so that
    // the caller can read it back. The descriptor stays open for further files.
    const auto writeIn = [](int folder, const char* name) {
        ExtractionOutput out = createExclusiveFileIn(folder, name, name);
        out.write("x", 1);
        out.close();
    };

    // Missing folders on the way are made; a folder made by a directory entry is entered later.
    writeIn(folders.enter("a/b"), "one");
    EXPECT_EQ(readFile(files / "a/b/one"), "x");
    // Making a folder does not enter it; writing there takes the separate call that returns its
    // descriptor.
    folders.create("a/c");
    writeIn(folders.enter("a/c"), "two");
    EXPECT_EQ(readFile(files / "a/c/two"), "x");
    EXPECT_EQ(errorOf([&] { folders.create("a/c"); }),
              "extraction requires a new directory: " + (files / "a/c").string());

    // The folder being written in is swapped for a link: what follows still lands in the real
    // folder, wherever it was moved, never in the folder the link names.
    const int held = folders.enter("a/c");
    fs::rename(files / "a", work.path() / "moved");
    fs::create_directory_symlink(away, files / "a");
    writeIn(held, "three");
    EXPECT_EQ(readFile(work.path() / "moved/c/three"), "x");
    // Any folder entered through the link afterwards is refused, deep or new.
    for (const char* path : {"a/c/deeper", "a/new", "a"}) {
        SCOPED_TRACE(path);
        // Entering another folder first makes each path in the list a new entry through the link,
        // rather than one into a folder still held from before.
        EXPECT_EQ(errorOf([&] { folders.enter("x"); }), "");
        EXPECT_EQ(errorOf([&] { folders.enter(path); }),
                  "extraction parent must be a real directory: " + (files / "a").string());
    }
    EXPECT_EQ(errorOf([&] { folders.create("a/made"); }),
              "extraction parent must be a real directory: " + (files / "a").string());
    // Neither the writes through the descriptor nor the refused entries left anything in the
    // folder the link names.
    EXPECT_TRUE(fs::is_empty(away));

    // A file where a folder is wanted is refused as well.
    std::ofstream(files / "plain").put('x');
    EXPECT_EQ(errorOf([&] { folders.enter("plain/sub"); }),
              "extraction parent must be a real directory: " + (files / "plain").string());
    // Entering below a plain file and creating a folder over it are refused with different
    // messages; only the second says what is in the way.
    EXPECT_EQ(errorOf([&] { folders.create("plain"); }),
              "extraction requires a new directory: " + (files / "plain").string() + " exists and is not a folder");
}

TEST(FileExtractionDeathTest, TheCancelMarkerIsProbedOnTheTimerNotForEveryEntry) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    test::TempDir work;
    test::TempDir control;
    EXPECT_EXIT(
        {
            test::MemoryImageSource image(patternImage(1 << 16));
            TreeReader reader;
            for (int d = 0; d < 20; ++d) {
                const std::string folder = "d" + std::to_string(d);
                // Identities 10 to 29 differ from each other and from the root's 1, so the alias
                // check lets all folders through.
                reader.addDirectory(folder, static_cast<std::uint64_t>(d + 10));
                for (int f = 0; f < 10; ++f) {
                    reader.addFile(folder + "/f" + std::to_string(f), 3, layoutOf({plain(0, 0, 3)}));
                }
            }
            int run = 0;
            test::walkTwiceAcrossTheCancelInterval(
                [&] {
                    // Each walk needs an output folder of its own, because a second extraction
                    // into the first one would be refused.
                    const fs::path out = work.path() / ("out" + std::to_string(run++));
                    // The number of files goes back to the helper: 20 folders of 10 make the 200
                    // in the expected output. The cancel must then be seen while planning.
                    return static_cast<std::size_t>(extractFiles(image, reader, reader.root(), out, "", 1).files);
                },
                control.path());
        },
        ::testing::ExitedWithCode(0), "^200 walked; cancelled by user during planning file extraction\n$");
}

}  // namespace
}  // namespace ovl::files
