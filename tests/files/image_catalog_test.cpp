/*
 * Checks the text form of an image catalog in both directions: what the writer emits, what the
 * parser accepts, and the exact message given for text it refuses. Parser cases are assembled as
 * strings from a shared header, rows and a trailer that holds the entry count and a flag, then
 * handed to the parser or the row scanner. errorOf turns the outcome into a string, empty on
 * success, so good and bad input go through one comparison. The shared strings are constant, so
 * the tests can run in any order.
 */
#include "files/image_catalog.h"

#include <gtest/gtest.h>

#include "test_support/error_text.h"

namespace ovl::files {
namespace {

using test::errorOf;
using namespace std::string_literals;

// Parentheses matter: braces would select the initializer-list constructor and give the two
// characters "@a" instead of 64 letters. It must also stay above kHeader, which reads it during
// static initialization, and that follows the order of definition.
const std::string kSha(64, 'a');
const std::string kHeader = "ostrandvale-image-catalog-v1\t" + kSha + "\n";

// Arguments go into the row exactly as given, without escaping, so a case can plant a broken
// escape such as "a%4" or a bad number such as "1x".
std::string entryLine(const std::string& path, const std::string& kind, const std::string& size,
                      const std::string& state, const std::string& missing, const std::string& stream = "",
                      const std::string& volume = "1") {
    // The tab before the line feed opens a tenth, empty field for the reason. Without it the row
    // has nine fields and is refused as an invalid entry.
    return "entry\t" + volume + "\tFAT32\t" + path + "\t" + stream + "\t" + kind + "\t" + size + "\t" + state + "\t" +
           missing + "\t\n";
}

// Identical rows suit issues, which may repeat. Entries may not share a key, so numberedEntries
// builds those.
std::string repeated(const std::string& line, std::size_t count) {
    std::string text;
    text.reserve(line.size() * count);
    for (std::size_t i = 0; i < count; ++i) text += line;
    return text;
}

// Gives the paths f0, f1, f2 and so on, so no two rows collide as duplicates. At about 40 bytes a
// row, 100001 of them come to some 4 MB, far below the 32 MiB limit, which leaves the entry count
// as the one limit crossed.
std::string numberedEntries(std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += entryLine("f" + std::to_string(i), "file", "0", "intact", "0");
    return text;
}

TEST(ImageCatalogTest, WriterEscapesFieldsAndTheParserReadsItBack) {
    ImageCatalog catalog;
    catalog.imageSha256 = kSha;
    // The initializer order differs from the row order: state and reason come before size and
    // missing bytes here, while a row has size, state, missing bytes, reason. An empty path with
    // kind "directory" is the volume's root.
    catalog.entries.push_back({1, "FAT32", "", "", "directory", "intact", "", 0, 0});
    // The two UTF-8 bytes become %C3%A9, the percent sign %25 and the line feed %0A, while the
    // space stays as it is.
    catalog.entries.push_back({1, "FAT32", "docs/caf\xC3\xA9 100%", "", "file", "partial", "bad\nsector", 10, 4});
    // A raw tab in the stream name would split the field in two, so it has to come out as %09.
    catalog.entries.push_back({2, "NTFS", "x", "tab\there", "stream", "missing", "", 7, 7});
    catalog.entries.push_back({2, "NTFS", "y", "", "file", "metadata-only", "reader said no", 9, 0});
    catalog.issues.push_back({3, "unsupported filesystem", "unsupported filesystem; use whole-image extract"});
    // The parser refuses a catalog that has an issue row but a trailer flag of 0, so this must be
    // set for the text to read back.
    catalog.partial = true;

    const std::string text = writeImageCatalog(catalog);
    // The trailer counts the four entries and leaves the issue out; its last field, 1, is the
    // partial flag.
    EXPECT_EQ(text, kHeader +
                        "entry\t1\tFAT32\t\t\tdirectory\t0\tintact\t0\t\n"
                        "entry\t1\tFAT32\tdocs/caf%C3%A9 100%25\t\tfile\t10\tpartial\t4\tbad%0Asector\n"
                        "entry\t2\tNTFS\tx\ttab%09here\tstream\t7\tmissing\t7\t\n"
                        "entry\t2\tNTFS\ty\t\tfile\t9\tmetadata-only\t0\treader said no\n"
                        "issue\t3\tunsupported filesystem\tunsupported filesystem; use whole-image extract\n"
                        "complete\t4\t1\n");
    EXPECT_EQ(parseImageCatalog(text), catalog);
    // What a builder counts against the limit is what the writer writes, escapes included.
    std::size_t counted = imageCatalogHeaderBytes();
    for (const ImageCatalogEntry& entry : catalog.entries) counted += imageCatalogEntryBytes(entry);
    // Issue rows follow the entries, so the offset of the first one equals the bytes of the header
    // plus the entry rows.
    EXPECT_EQ(counted, text.find("issue\t"));

    // Upper-case hex digits are refused although the length is right.
    catalog.imageSha256 = std::string(64, 'A');
    EXPECT_EQ(errorOf([&] { writeImageCatalog(catalog); }), "image catalog requires an image SHA-256");
    // The valid hash goes back in so that the next error can come from the size alone.
    catalog.imageSha256 = kSha;
    catalog.issues.clear();
    // The reason alone is 2 MiB, so 17 copies hold 34 MiB. They also share one key, yet the size
    // limit is the error expected from the writer.
    catalog.entries.assign(1, {1, "FAT32", "", "", "directory", "intact", std::string(2 << 20, 'x'), 0, 0});
    catalog.entries.resize(17, catalog.entries[0]);
    EXPECT_EQ(errorOf([&] { writeImageCatalog(catalog); }), "image catalog exceeds 32 MiB");
}

TEST(ImageCatalogTest, EscapesAndNumbers) {
    // Space (0x20) and tilde (0x7E) are the ends of the printable range and stay plain; 0x01 and
    // 0x7F lie just outside it and are escaped.
    EXPECT_EQ(escapeCatalogField(std::string("\x01 ~\x7F%", 5)), "%01 ~%7F%25");
    // Reading is wider than writing: %41 and %7E are accepted although the writer leaves those
    // characters plain.
    EXPECT_EQ(unescapeCatalogField("%41b%7E%25"), "Ab~%");
    // Hex digits must be upper case, so %7E is read and %7e is not.
    EXPECT_EQ(errorOf([] { unescapeCatalogField("%7e"); }), "invalid catalog escape");
    EXPECT_EQ(errorOf([] { unescapeCatalogField("%c3"); }), "invalid catalog escape");
    EXPECT_EQ(errorOf([] { unescapeCatalogField("ab%4"); }), "truncated catalog escape");
    EXPECT_EQ(errorOf([] { unescapeCatalogField("%"); }), "truncated catalog escape");
    EXPECT_EQ(errorOf([] { unescapeCatalogField("%00"); }), "NUL in image catalog");
    // The explicit length 2 keeps the NUL, which would otherwise end the literal. Raw and escaped
    // NULs give the same error.
    EXPECT_EQ(errorOf([] { unescapeCatalogField(std::string("a\0", 2)); }), "NUL in image catalog");

    // The number of fields is one more than the number of tabs, so empty text still yields one
    // empty field.
    EXPECT_EQ(splitTabFields(""), (std::vector<std::string_view>{""}));
    EXPECT_EQ(splitTabFields("\ta\t"), (std::vector<std::string_view>{"", "a", ""}));

    // This is the largest 64-bit value; the last string in the list below is one higher and must
    // fail rather than wrap to 0.
    EXPECT_EQ(parseCatalogNumber("18446744073709551615"), UINT64_MAX);
    for (const char* bad : {"", "+1", "1x", "-0", " 1", "18446744073709551616"}) {
        EXPECT_EQ(errorOf([&] { parseCatalogNumber(bad); }), "invalid image catalog number") << bad;
    }
}

// States must agree with the byte counts: intact needs 0 missing, missing needs a nonzero size
// that is wholly missing, and partial lies strictly between, so 4 of 10 passes while 0 and 10
// fail. Volume, path and stream together form the key, so "a" may occur on volumes 1 and 2 but not
// twice on volume 1.
TEST(ImageCatalogTest, ParserRefusesWhatBreaksTheFormatOrItsInvariants) {
    // Declares zero entries and flag 0. Cases that append it to a broken entry row still expect
    // the row's own error, so rows are judged before the count is compared.
    const std::string trailer0 = "complete\t0\t0\n";
    const std::string root = entryLine("", "directory", "0", "intact", "0");
    // Needs flag 1 in the trailer but adds nothing to the entry count. A partial entry, by
    // contrast, is accepted under flag 0.
    const std::string issue = "issue\t2\tunsupported filesystem\tno driver\n";
    const struct {
        std::string text;
        std::string message;  // empty: accepted
    } cases[] = {
        {kHeader + trailer0, ""},
        {"ostrandvale-image-catalog-v1\t" + kSha + "\r\ncomplete\t0\t0\r\n", ""},
        {"", "empty image catalog"},
        {"ostrandvale-image-catalog-v1\t" + std::string(64, 'A') + "\n" + trailer0, "invalid image catalog header"},
        {"ostrandvale-image-catalog-v1\t" + kSha + "\tx\n" + trailer0, "invalid image catalog header"},
        {"ostrandvale-image-catalog-v2\t" + kSha + "\n" + trailer0, "invalid image catalog header"},
        {kHeader, "incomplete image catalog"},
        {kHeader + root, "incomplete image catalog"},
        {kHeader + "complete\t1\t0\n", "invalid image catalog completion"},
        {kHeader + "complete\t0\t2\n", "invalid image catalog completion"},
        {kHeader + trailer0 + "\n", "invalid image catalog trailer or row size"},
        {kHeader + trailer0 + trailer0, "invalid image catalog trailer or row size"},
        {kHeader + "entry\t1\t" + std::string(1 << 20, 'x') + "\n" + trailer0,
         "invalid image catalog trailer or row size"},
        {kHeader + "\n" + trailer0, "invalid image catalog row"},
        {kHeader + "entry\n" + trailer0, "invalid image catalog row"},
        {kHeader + entryLine("a", "file", "1", "intact", "0", "", "0") + "complete\t1\t0\n",
         "invalid image catalog volume"},
        {kHeader + entryLine("a", "file", "1", "intact", "0", "", "257") + "complete\t1\t0\n",
         "invalid image catalog volume"},
        {kHeader + entryLine("a", "file", "1", "intact", "0", "", "+1") + "complete\t1\t0\n",
         "invalid image catalog number"},
        {kHeader + entryLine("a", "file", "1", "intact", "0", "", "1x") + "complete\t1\t0\n",
         "invalid image catalog number"},
        {kHeader + entryLine("a", "file", "1x", "intact", "0") + "complete\t1\t0\n", "invalid image catalog number"},
        {kHeader + "entry\t1\tFAT\ta\t\tfile\t1\tintact\t0\n" + trailer0, "invalid image catalog entry"},
        {kHeader + "folder\t1\tFAT\n" + trailer0, "invalid image catalog entry"},
        {kHeader + "issue\t1\tFAT\n" + trailer0, "invalid image catalog entry"},
        // paths, kinds and streams
        {kHeader + root + "complete\t1\t0\n", ""},
        {kHeader + entryLine("", "file", "0", "intact", "0") + "complete\t1\t0\n", "inconsistent image catalog entry"},
        {kHeader + entryLine("/a", "file", "1", "intact", "0") + "complete\t1\t0\n",
         "use a relative image path, or / for the root"},
        {kHeader + entryLine("a//b", "file", "1", "intact", "0") + "complete\t1\t0\n", "unsafe image path"},
        {kHeader + entryLine("a", "link", "1", "intact", "0") + "complete\t1\t0\n", "inconsistent image catalog entry"},
        {kHeader + entryLine("a", "stream", "1", "intact", "0") + "complete\t1\t0\n",
         "inconsistent image catalog entry"},
        {kHeader + entryLine("a", "file", "1", "intact", "0", "s") + "complete\t1\t0\n",
         "inconsistent image catalog entry"},
        {kHeader + entryLine("a", "stream", "1", "intact", "0", "s") + "complete\t1\t0\n", ""},
        {kHeader + entryLine("a", "file", "1", "damaged", "0") + "complete\t1\t0\n",
         "inconsistent image catalog entry"},
        {kHeader + entryLine("a", "file", "1", "metadata-only", "2") + "complete\t1\t1\n",
         "inconsistent image catalog entry"},
        {kHeader + entryLine("a", "file", "1", "intact", "0") + entryLine("a", "directory", "0", "intact", "0") +
             "complete\t2\t0\n",
         "inconsistent image catalog entry"},
        {kHeader + entryLine("a", "file", "1", "intact", "0") + entryLine("a", "file", "1", "intact", "0", "", "2") +
             "complete\t2\t0\n",
         ""},
        // recoverability
        {kHeader + entryLine("a/b", "file", "10", "partial", "10") + "complete\t1\t0\n",
         "inconsistent image catalog recoverability"},
        {kHeader + entryLine("a/b", "file", "10", "partial", "4") + "complete\t1\t0\n", ""},
        {kHeader + entryLine("a/b", "file", "10", "partial", "0") + "complete\t1\t0\n",
         "inconsistent image catalog recoverability"},
        {kHeader + entryLine("a/b", "file", "10", "intact", "1") + "complete\t1\t0\n",
         "inconsistent image catalog recoverability"},
        {kHeader + entryLine("a/b", "file", "0", "missing", "0") + "complete\t1\t0\n",
         "inconsistent image catalog recoverability"},
        {kHeader + entryLine("a/b", "file", "10", "missing", "9") + "complete\t1\t0\n",
         "inconsistent image catalog recoverability"},
        {kHeader + entryLine("a/b", "file", "10", "missing", "10") + "complete\t1\t0\n", ""},
        {kHeader + entryLine("a/b", "file", "10", "metadata-only", "3") + "complete\t1\t1\n", ""},
        // partial flag
        // a link, device, FIFO or socket is "metadata-only" by nature and leaves the catalog complete
        {kHeader + entryLine("a/b", "file", "10", "metadata-only", "0") + "complete\t1\t0\n", ""},
        {kHeader + issue + trailer0, "incomplete image catalog"},
        {kHeader + issue + "complete\t0\t1\n", ""},
        {kHeader + issue + root + "complete\t1\t1\n", ""},
        // escapes inside fields
        {kHeader + entryLine("caf%c3%a9", "file", "1", "intact", "0") + "complete\t1\t0\n", "invalid catalog escape"},
        {kHeader + entryLine("a%4", "file", "1", "intact", "0") + "complete\t1\t0\n", "truncated catalog escape"},
        {kHeader + entryLine("a%00", "file", "1", "intact", "0") + "complete\t1\t0\n", "NUL in image catalog"},
        // limits
        {kHeader + repeated(issue, 256) + "complete\t0\t1\n", ""},
        {kHeader + repeated(issue, 257) + "complete\t0\t1\n", "too many image catalog issues"},
        {kHeader + numberedEntries(100000) + "complete\t100000\t0\n", ""},
        {kHeader + numberedEntries(100001) + "complete\t100001\t0\n", "invalid image catalog entry"},
        {kHeader + std::string(32 << 20, 'x'), "image catalog exceeds 32 MiB"},
    };
    for (const auto& c : cases) {
        // The cut at 300 characters keeps a failing limit case from printing up to 32 MiB of text.
        EXPECT_EQ(errorOf([&] { parseImageCatalog(c.text); }), c.message) << c.text.substr(0, 300);
    }
}

// Rows are split sixteen bytes at a time: every case is read with its bytes at each place in a
// block (the filesystem field grows a byte at a time), with and without a last LF, and in scan
// memory that has read every text before it, which must answer as fresh memory does.
TEST(ImageCatalogTest, RowsReadAlikeWhereverTheirBytesFall) {
    const struct {
        // The case with a raw NUL needs its s suffix, since a plain literal would end at that
        // byte. The row with volume 0x also has one field too many, which pins the order of
        // checks: the number is reported first.
        std::string rows;                // '#' stands for the filesystem field
        std::vector<std::string> paths;  // the entries' paths when accepted
        std::string message;             // else the error
    } cases[] = {
        {"entry\t1\t#\tdocs/a.txt\t\tfile\t5\tintact\t0\t\n", {"docs/a.txt"}, ""},
        {"entry\t1\t#\tdocs/a.txt\t\tfile\t5\tintact\t0\tgone\r\n", {"docs/a.txt"}, ""},
        {"entry\t1\t#\t100%25/a%41b\t\tfile\t5\tpartial\t1\tgone%0A\n", {"100%/aAb"}, ""},
        {"entry\t1\t#\ta\t%25s\tstream\t5\tintact\t0\t\nentry\t1\t#\ta\t%25t\tstream\t5\tintact\t0\t\n",
         {"a", "a"},
         ""},
        {"entry\t1\t#\tab\t\tfile\t5\tintact\t0\t\nentry\t2\t#\ta%62\t\tfile\t5\tintact\t0\t\n", {"ab", "ab"}, ""},
        // the same key, once escaped: the table reads the first row again to compare
        {"entry\t1\t#\tab\t\tfile\t5\tintact\t0\t\nentry\t1\t#\ta%62\t\tfile\t5\tintact\t0\t\n",
         {},
         "inconsistent image catalog entry"},
        {"entry\t1\t#\ta%62\t\tfile\t5\tintact\t0\t\nentry\t1\t#\tab\t\tfile\t5\tintact\t0\t\n",
         {},
         "inconsistent image catalog entry"},
        {"entry\t1\t#\ta\t\tfile\t5\tintact\t0\tx%00\n", {}, "NUL in image catalog"},
        {"entry\t1\t#\ta\0b\t\tfile\t5\tintact\t0\t\n"s, {}, "NUL in image catalog"},
        {"entry\t1\t#\ta%4\t\tfile\t5\tintact\t0\t\n", {}, "truncated catalog escape"},
        {"entry\t1\t#\ta\t\tfile\t5\tintact\t0\t\t\n", {}, "invalid image catalog entry"},
        {"entry\t1\t#\ta\t\tfile\t5\tintact\t0\n", {}, "invalid image catalog entry"},
        {"entry\t1\t#\ta\t\tfile\t5\tintact\t0\t\t\t\t\t\t\t\t\t\t\t\t\t\t\n", {}, "invalid image catalog entry"},
        {"entry\t0x\t#\ta\t\tfile\t5\tintact\t0\t\t\n", {}, "invalid image catalog number"},
        {"entry\t1\t#\ta//b\t\tfile\t5\tintact\t0\t\n", {}, "unsafe image path"},
    };
    // Declared outside the loops so that it carries over from one text to the next, refused ones
    // included. The same keys recur for each width, so a key left over from an earlier scan would
    // show up as a false duplicate.
    ImageCatalogScanMemory memory;
    for (const auto& c : cases) {
        // Each step moves the bytes behind the first filesystem field by one place, so 40 widths
        // take them through the sixteen positions more than twice.
        for (std::size_t width = 1; width <= 40; ++width) {
            for (const bool lastLineFeed : {true, false}) {
                const std::string filesystem(width, 'F');
                std::string rows = c.rows;
                // Searching from the start again ends because the replacement holds no '#'. Cases
                // with two rows have both markers filled.
                for (std::size_t at = rows.find('#'); at != std::string::npos; at = rows.find('#')) {
                    rows.replace(at, 1, filesystem);
                }
                // Refused cases list no paths, so their trailer says 0 whatever rows they hold;
                // the expected message comes from the row.
                const std::string text =
                    kHeader + rows + "complete\t" + std::to_string(c.paths.size()) + "\t0" + (lastLineFeed ? "\n" : "");
                const std::string where = c.rows + " width " + std::to_string(width);
                std::vector<std::string> paths;
                const std::string message = errorOf([&] {
                    scanImageCatalog(
                        text,
                        [&](const ImageCatalogRow& row) {
                            EXPECT_EQ(row.filesystem, filesystem) << where;
                            // Stores an own string of the unescaped path, so nothing kept here
                            // depends on the row after the callback returns.
                            paths.emplace_back(row.path);
                        },
                        memory);
                });
                EXPECT_EQ(message, c.message) << where;
                // A refused text may have delivered earlier rows before the error, so the
                // collected paths count just for accepted ones.
                if (c.message.empty()) {
                    EXPECT_EQ(paths, c.paths) << where;
                }
                // The parser is given no scan memory here and must reach the same verdict as the
                // scan with reused memory.
                EXPECT_EQ(errorOf([&] { parseImageCatalog(text); }), c.message) << where;
            }
        }
    }
}

}  // namespace
}  // namespace ovl::files
