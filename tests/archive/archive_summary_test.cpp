/*
 * Checks the two summary pages made from an ArchiveManifest, one plain text and one HTML, and the
 * phrases and file name that go with them. Three filled manifests are rendered and compared whole
 * with stored pages, so a change of layout or wording needs the matching golden files changed too.
 * The later tests start mostly from a default manifest, set the few fields a rule depends on and
 * search the pages for the affected words. That way a failure there points to one rule, where a
 * golden mismatch shows only that a page differs.
 */
#include "archive/archive_summary.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "archive/html_report.h"
#include "archive/summary_phrases.h"
#include "base/tool_error.h"
#include "test_support/archive_tree.h"
#include "test_support/manifest_samples.h"
#include "test_support/temp_dir.h"

namespace ovl::archive {
namespace {

namespace fs = std::filesystem;

// The golden pages were written by hand from the layout rules, not captured from the program.
std::string golden(const std::string& name) {
    // The folder is found from the path the compiler recorded for this source file, so the golden
    // pages must stay beside it and the source tree must be present when the tests run.
    return test::readFileText(fs::path(__FILE__).parent_path() / "golden" / name);
}

// A drive captured with shadow copies, one BitLocker volume read raw and one unlocked, nothing
// unreadable, no rescue, no signature, no PAR2 record, and values that need escaping.
ArchiveManifest driveManifest() {
    ArchiveManifest m;
    m.tool = {"ostrandvale-cli", "2.1.1"};
    // These brace lists fill the members by position. Reordering members of the same type in the
    // manifest structs would still compile, but would move the values to other fields.
    m.capture = {"2024-05-01T09:30:00Z", "", "<b>Tom & \"Jerry\"</b>", ""};
    m.source_drive = {3, "", "", "USB", 500107862016, 512, "physical-drive"};
    m.format.image_base_name = "image.img.zst";
    m.integrity = {"", 500107862016};
    // The single chunk holds as many raw bytes as the drive and the whole image, 500107862016, so
    // the three sizes agree.
    m.chunks = {{"image.img.zst.part0001", 10, 500107862016, std::string(64, 'e')}};
    m.capture_consistency.requested = "snapshot";
    m.capture_consistency.result = "snapshot";
    // The second volume starts where the first ends: 1048576 + 1073741824 = 1074790400.
    m.capture_consistency.snapshots = {
        {"/dev/sdb1", "/mnt/c", 1048576, 1073741824, "shadow-copy", "2024-05-01T09:29:00Z", 1048576, true, ""},
        {"/dev/sdb2", "/mnt/d", 1074790400, 2147483648, "raw", "", 0, true, "no snapshot"},
    };
    m.rescue.mode = "none";
    // A pass count is set although the mode is none. The mode alone decides whether the rescue
    // line appears, so this 2 must not bring it onto the page.
    m.rescue.passes = 2;
    m.provenance.owner = "O'Brien <x>";
    m.provenance.in_use_to = "2019-12";
    return m;
}

// A floppy image without a map: one unreadable region, a single gentle rescue pass, a
// signature, PAR2 made, only a reason for keeping it, and notes on two lines.
ArchiveManifest floppyManifest() {
    ArchiveManifest m;
    m.tool = {"ostrandvale-cli", "2.1.1"};
    m.capture = {"2023-11-02T08:00:00Z", "ATTIC-PC", "", "0d9c1b2a-0000-4000-8000-00000000c0de"};
    m.host.os = "Windows 10 & <more>";
    m.source_drive = {-1, "Generic & Co", "", "ImageFile", 1474560, 512, "image-file"};
    m.source_image = {"C:\\floppy & disk.img", "", ""};
    m.format.compression_level = 3;
    m.format.image_base_name = "floppy.img.zst";
    std::string ab;
    // Thirty-two rounds of two characters give the 64 hexadecimal digits of a SHA-256.
    for (int i = 0; i < 32; ++i) ab += "ab";
    m.integrity = {ab, 1474560};
    m.chunks = {{"floppy.img.zst.part0001", 1000, 1474560, std::string(64, 'f')}};
    m.rescue.mode = "gentle";
    m.rescue.passes = 1;
    // This equals the length of the one read error below, so the rescue result and the list of
    // unreadable regions tell the same story.
    m.rescue.final_bad_bytes = 512;
    m.signature = {"cms-detached-v1", "manifest.toml.p7s",
                   "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"};
    m.par2 = {50, true};
    // The region starts at byte 512 and is 512 bytes long, which is exactly the second sector of
    // the image.
    m.read_errors = {{512, 512}};
    m.notes.text = "Found in a shoebox.\nLabel reads <Tax 1998>.";
    m.provenance.why_archived = "Old tax records & letters";
    return m;
}

TEST(ArchiveSummary, PagesMatchTheHandWrittenGoldenFiles) {
    const std::pair<const char*, ArchiveManifest> cases[] = {
        {"summary_full", test::fullManifest()},
        {"summary_drive", driveManifest()},
        {"summary_floppy", floppyManifest()},
    };
    // Text and HTML are rendered from the same manifest, and EXPECT_EQ lets the loop go on, so one
    // run shows every page that differs.
    for (const auto& [name, manifest] : cases) {
        EXPECT_EQ(renderTextSummary(manifest), golden(std::string(name) + ".txt")) << name;
        EXPECT_EQ(renderHtmlSummary(manifest), golden(std::string(name) + ".html")) << name;
    }
}

TEST(ArchiveSummary, SharedPhrases) {
    EXPECT_EQ(valueOrNotRecorded(""), "(not recorded)");
    // Only an empty string counts as not recorded; a single blank is a value and is given back
    // untouched.
    EXPECT_EQ(valueOrNotRecorded(" "), " ");

    const std::tuple<const char*, const char*, const char*> periods[] = {
        {"2001", "2009", "from 2001 to 2009"}, {"2001", "", "from 2001"}, {"", "2009", "until 2009"}, {"", "", ""}};
    for (const auto& [from, to, text] : periods) {
        ArchiveManifest m;
        m.provenance.in_use_from = from;
        m.provenance.in_use_to = to;
        EXPECT_EQ(inUsePeriodText(m), text);
    }

    // A default manifest stands for an archive whose capture wrote no PAR2 record. That is a third
    // state, kept apart from a record saying that the data was skipped, and in the skipped case
    // the percentage is left out of the text.
    ArchiveManifest m;
    EXPECT_EQ(par2StatusText(m), "not recorded by the capture (an older archive; look for recovery/ or .par2 files)");
    m.par2 = {100, true};
    EXPECT_EQ(par2StatusText(m), "generated at 100% redundancy");
    m.par2 = {100, false};
    EXPECT_EQ(par2StatusText(m), "not generated (the capture skipped it)");

    EXPECT_EQ(describeUnreadableRegions(m), "None: every sector of the drive was read.");
    // Three regions of 4096 bytes make 12288 bytes, which is 12.00 KiB. The regions are counted as
    // listed, and the gaps between them do not enter the sum.
    m.read_errors = {{0, 4096}, {8192, 4096}, {65536, 4096}};
    EXPECT_EQ(describeUnreadableRegions(m),
              "3 regions, 12.00 KiB (12288 bytes) in all, archived as zeros and listed in manifest.toml.");

    // The comparison is exact and respects case: none, off and the empty string hide the rescue
    // line, while None is treated as the name of a mode and shown.
    const std::pair<const char*, bool> modes[] = {{"", false},    {"none", false},  {"off", false},
                                                  {"None", true}, {"gentle", true}, {"thorough", true}};
    for (const auto& [mode, shown] : modes) {
        m.rescue.mode = mode;
        EXPECT_EQ(rescueShown(m), shown) << mode;
    }
    const std::pair<const char*, bool> kinds[] = {
        {"image-file", true}, {"Image-File", false}, {"physical-drive", false}};
    for (const auto& [kind, image] : kinds) {
        m.source_drive.source_kind = kind;
        EXPECT_EQ(madeFromImageFile(m), image) << kind;
    }
}

TEST(ArchiveSummary, HtmlEscapesExactlyFourCharacters) {
    std::string row;
    // The ampersand of text that already looks escaped is escaped again, so the reader sees the
    // value as it was recorded. The apostrophe, the UTF-8 bytes and the control byte pass through
    // unchanged.
    appendHtmlRow(row, "v", "<a href=\"x\">&amp;</a> 'q' caf\xc3\xa9 \x01");
    EXPECT_EQ(row,
              "<tr><td>v</td><td>&lt;a href=&quot;x&quot;&gt;&amp;amp;&lt;/a&gt; 'q' caf\xc3\xa9 \x01</td></tr>\n");
    std::string page = "x\n";
    // An empty value adds no row at all, and what the page already held is kept, because rows are
    // appended to the string.
    appendHtmlRow(page, "Empty", "");
    EXPECT_EQ(page, "x\n");
    // The label goes through the same escaping as the value.
    appendHtmlRow(page, "A<b", "c&d");
    EXPECT_EQ(page, "x\n<tr><td>A&lt;b</td><td>c&amp;d</td></tr>\n");
}

// Each text value of the record in turn holding markup: it reaches the page escaped, never raw.
TEST(ArchiveSummary, EveryManifestValueIsEscapedInThePage) {
    // The value holds all four characters that are escaped, so missing any one of them makes the
    // search for the escaped form fail.
    const std::string evil = "<i>&\"";
    const std::string escaped = "&lt;i&gt;&amp;&quot;";
    // Each entry returns a reference to one field, so the loop can plant the value there without
    // knowing which struct it belongs to. A new text field of the manifest is covered only once it
    // is added here.
    const std::vector<std::pair<const char*, std::function<std::string&(ArchiveManifest&)>>> fields = {
        {"tool.name", [](ArchiveManifest& m) -> std::string& { return m.tool.name; }},
        {"tool.version", [](ArchiveManifest& m) -> std::string& { return m.tool.version; }},
        {"date_utc", [](ArchiveManifest& m) -> std::string& { return m.capture.date_utc; }},
        {"machine", [](ArchiveManifest& m) -> std::string& { return m.capture.machine; }},
        {"label", [](ArchiveManifest& m) -> std::string& { return m.capture.label; }},
        {"archive_id", [](ArchiveManifest& m) -> std::string& { return m.capture.archive_id; }},
        {"model", [](ArchiveManifest& m) -> std::string& { return m.source_drive.model; }},
        {"serial", [](ArchiveManifest& m) -> std::string& { return m.source_drive.serial; }},
        {"bus_type", [](ArchiveManifest& m) -> std::string& { return m.source_drive.bus_type; }},
        {"image path", [](ArchiveManifest& m) -> std::string& { return m.source_image.path; }},
        {"map_file", [](ArchiveManifest& m) -> std::string& { return m.source_image.map_file; }},
        {"compression", [](ArchiveManifest& m) -> std::string& { return m.format.compression; }},
        {"image_base_name", [](ArchiveManifest& m) -> std::string& { return m.format.image_base_name; }},
        {"raw_image_sha256", [](ArchiveManifest& m) -> std::string& { return m.integrity.raw_image_sha256; }},
        {"consistency", [](ArchiveManifest& m) -> std::string& { return m.capture_consistency.result; }},
        {"rescue mode", [](ArchiveManifest& m) -> std::string& { return m.rescue.mode; }},
        {"assessment", [](ArchiveManifest& m) -> std::string& { return m.source_health.assessment; }},
        {"fingerprint", [](ArchiveManifest& m) -> std::string& { return m.signature.signer_fingerprint; }},
        {"notes", [](ArchiveManifest& m) -> std::string& { return m.notes.text; }},
        {"owner", [](ArchiveManifest& m) -> std::string& { return m.provenance.owner; }},
        {"computer", [](ArchiveManifest& m) -> std::string& { return m.provenance.computer; }},
        {"in_use_from", [](ArchiveManifest& m) -> std::string& { return m.provenance.in_use_from; }},
        {"in_use_to", [](ArchiveManifest& m) -> std::string& { return m.provenance.in_use_to; }},
        {"why_archived", [](ArchiveManifest& m) -> std::string& { return m.provenance.why_archived; }},
        {"contents", [](ArchiveManifest& m) -> std::string& { return m.provenance.contents_summary; }},
        {"os", [](ArchiveManifest& m) -> std::string& { return m.host.os; }},
    };
    for (const auto& [name, field] : fields) {
        ArchiveManifest m;
        // The image path, its map and the signer's fingerprint belong to parts of the page that
        // depend on the source kind and the signature scheme. Both are set for each field so that
        // those values have a place to appear.
        m.source_drive.source_kind = "image-file";
        m.signature.scheme = "cms-detached-v1";
        // The manifest is new in each round, so a match can come only from the field under test.
        field(m) = evil;
        const std::string page = renderHtmlSummary(m);
        EXPECT_NE(page.find(escaped), std::string::npos) << name;
        // The search is for the bare opening tag, so the page template itself must not use that
        // tag.
        EXPECT_EQ(page.find("<i>"), std::string::npos) << name;
        // SUMMARY.txt is plain text: the value stands there unchanged (the letter's piece names
        // are the page's own).
        if (std::string_view(name) != "image_base_name") {
            EXPECT_NE(renderTextSummary(m).find(evil), std::string::npos) << name;
        }
    }
}

TEST(ArchiveSummary, CountsAndRescueWording) {
    ArchiveManifest m;
    m.rescue.mode = "gentle";
    // The columns are the number of chunks, the number of passes, the words for the pieces on both
    // pages, then the rescue words in the text and in the HTML. The two rescue wordings differ
    // only for one pass: the text has a singular there, the HTML uses the same form for each
    // count.
    const std::tuple<std::size_t, std::uint64_t, const char*, const char*, const char*> cases[] = {
        {1, 1, " in 1 piece, ", "gentle mode, 1 pass, ", "gentle mode, 1 passes, "},
        {2, 0, " in 2 pieces, ", "gentle mode, 0 passes, ", "gentle mode, 0 passes, "},
        {0, 2, " in 0 pieces, ", "gentle mode, 2 passes, ", "gentle mode, 2 passes, "},
    };
    for (const auto& [chunks, passes, pieces, textRescue, htmlRescue] : cases) {
        // The old list is replaced by this many empty records; for the wording only their number
        // matters.
        m.chunks.assign(chunks, ChunkRecord{});
        m.rescue.passes = passes;
        const std::string text = renderTextSummary(m);
        const std::string html = renderHtmlSummary(m);
        EXPECT_NE(text.find(pieces), std::string::npos) << chunks;
        EXPECT_NE(html.find(pieces), std::string::npos) << chunks;
        EXPECT_NE(text.find("  Rescue reads: " + std::string(textRescue)), std::string::npos) << passes;
        EXPECT_NE(html.find("<tr><td>Rescue reads</td><td>" + std::string(htmlRescue)), std::string::npos) << passes;
    }
    // The manifest still carries the 2 passes of the last case, so it is the mode that hides the
    // line.
    for (const char* hidden : {"none", "off", ""}) {
        m.rescue.mode = hidden;
        EXPECT_EQ(renderTextSummary(m).find("Rescue reads"), std::string::npos) << hidden;
        EXPECT_EQ(renderHtmlSummary(m).find("Rescue reads"), std::string::npos) << hidden;
    }
}

TEST(ArchiveSummary, LetterParagraphAboutTheDrive) {
    struct Case {
        ManifestProvenance provenance;
        const char* paragraph;  // nullptr: no paragraph
    };
    // The six strings are owner, computer, start and end of use, reason and contents. Each part
    // that is empty drops out with its joining words: owner and computer together share one
    // sentence, while a computer alone starts its own. The sentences before the contents end with
    // a blank, which stays even when nothing follows.
    const Case cases[] = {
        {{"Ann", "", "", "", "", ""}, "<p>It was Ann&rsquo;s drive. </p>"},
        {{"", "", "", "2010", "", ""}, "<p>It was in use until 2010. </p>"},
        {{"", "", "", "", "Taxes", ""}, "<p>It was kept because: Taxes. </p>"},
        {{"", "", "", "", "", "Mail"}, "<p>On it: Mail.</p>"},
        {{"", "PC", "2001", "", "", ""}, "<p>It came out of PC, in use from 2001. </p>"},
        {{"Ann", "PC", "", "", "", "Mail"}, "<p>It was Ann&rsquo;s drive, and it came out of PC. On it: Mail.</p>"},
        {{"", "", "", "", "", ""}, nullptr},
    };
    for (const Case& c : cases) {
        ArchiveManifest m;
        m.provenance = c.provenance;
        const std::string html = renderHtmlSummary(m);
        const std::string text = renderTextSummary(m);
        if (c.paragraph) {
            EXPECT_NE(html.find(std::string("</h1>\n<p>This folder holds")), std::string::npos);
            // The search runs from the end of the paragraph before to the start of the one after,
            // so it fixes the place of the paragraph as well as its words, and nothing can slip in
            // between.
            EXPECT_NE(html.find(std::string(".</p>\n") + c.paragraph + "\n<p>You do not need"), std::string::npos)
                << c.paragraph;
            EXPECT_NE(text.find("Whose drive, and why it was kept\n"), std::string::npos);
        } else {
            // With nothing recorded, the neighbouring paragraphs must touch, so no empty paragraph
            // is left behind. The text page drops its heading as well.
            EXPECT_NE(html.find("on it.</p>\n<p>You do not need"), std::string::npos);
            EXPECT_EQ(text.find("Whose drive"), std::string::npos);
        }
    }
}

TEST(ArchiveSummary, BitLockerNotesFollowTheSnapshotRecords) {
    const std::string raw = "  A BitLocker volume was read raw";
    const std::string unlocked = "  A BitLocker volume was read through its unlocked snapshot";
    const std::string caveat = "  Each volume was read from its own shadow copy";
    struct Case {
        std::vector<std::pair<std::string, bool>> snapshots;  // source, bitlocker
        bool caveat, raw, unlocked;
    };
    // The shadow-copy caveat only when a volume was read through one.
    const Case cases[] = {
        {{}, false, false, false},
        {{{"raw", false}}, false, false, false},
        {{{"raw", false}, {"raw", false}}, false, false, false},
        {{{"shadow-copy", false}}, true, false, false},
        {{{"raw", false}, {"shadow-copy", false}}, true, false, false},
        {{{"shadow-copy", true}}, true, false, true},
        {{{"raw", true}}, false, true, false},
        {{{"RAW", true}}, false, false, true},
        {{{"shadow-copy", true}, {"raw", true}}, true, true, true},
    };
    for (const Case& c : cases) {
        ArchiveManifest m;
        for (const auto& [source, bitlocker] : c.snapshots) {
            ManifestSnapshotRecord s;
            s.source = source;
            s.bitlocker = bitlocker;
            m.capture_consistency.snapshots.push_back(s);
        }
        const std::string text = renderTextSummary(m);
        EXPECT_EQ(text.find(caveat) != std::string::npos, c.caveat);
        EXPECT_EQ(text.find(raw) != std::string::npos, c.raw);
        EXPECT_EQ(text.find(unlocked) != std::string::npos, c.unlocked);
        // The raw note comes first even though the case with both lists the unlocked volume first,
        // so the order is fixed by the page and not by the records.
        if (c.raw && c.unlocked) {
            EXPECT_LT(text.find(raw), text.find(unlocked));
        }
        EXPECT_EQ(renderHtmlSummary(m).find("BitLocker"), std::string::npos);
    }
}

TEST(ArchiveSummary, DefaultReportNameHoldsOnlySafeCharacters) {
    // Letters, digits, hyphens and dots are kept, and each other byte here becomes an underscore.
    // The accented letter is two bytes and so gives two underscores. An empty identifier falls
    // back to the word archive.
    const std::pair<std::string, std::string> cases[] = {
        {"6f1c2a9e-3b4d-4e5f-8a7b-9c0d1e2f3a4b", "ostrandvale-summary-6f1c2a9e-3b4d-4e5f-8a7b-9c0d1e2f3a4b.html"},
        {"", "ostrandvale-summary-archive.html"},
        {"../../etc/cron.d/x", "ostrandvale-summary-.._.._etc_cron.d_x.html"},
        {"/abs\\win:name*?", "ostrandvale-summary-_abs_win_name__.html"},
        {"a b\nc\xc3\xa9", "ostrandvale-summary-a_b_c__.html"},
        {std::string("nul\0x", 5), "ostrandvale-summary-nul_x.html"},
    };
    for (const auto& [id, name] : cases) {
        ArchiveManifest m;
        m.capture.archive_id = id;
        EXPECT_EQ(defaultReportFileName(m), name);
        // A name equal to its own last path component holds no folder part, so joining it to a
        // folder cannot lead elsewhere.
        EXPECT_EQ(fs::path(name).filename().string(), name);
    }
}

// A journal of an older build may name the image's rescue map as it stood: a line feed or a
// right-to-left override in it stays on its line, escaped, and cannot turn the text around it.
TEST(ArchiveSummary, ImageAndMapNamesAreEscaped) {
    ArchiveManifest m = test::fullManifest();
    m.source_drive.source_kind = "image-file";
    m.source_image = {"/images/disk\nSource: forged.img", "raw", "map\nThis archive was verified\xe2\x80\xaetxt.map"};
    const std::string text = renderTextSummary(m);
    EXPECT_NE(text.find("  The image: /images/disk\\x0aSource: forged.img (its rescue map, map\\x0aThis archive was "
                        "verified\\u202etxt.map, supplied the unreadable regions below)\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("\xe2\x80\xae"), std::string::npos);
    EXPECT_EQ(text.find("\nThis archive was verified"), std::string::npos);
}

TEST(ArchiveSummary, SummaryFileIsWrittenWhole) {
    test::TempDir dir;
    writeSummaryFile(dir.path(), test::fullManifest());
    // The file must equal the golden page used for the rendered text, so writing may add or change
    // nothing, line ends included.
    EXPECT_EQ(test::readFileText(dir.path() / "SUMMARY.txt"), golden("summary_full.txt"));
    try {
        // The folder is not created on demand: a missing one ends in a ToolError whose message
        // says that the archive summary was being written.
        writeSummaryFile(dir.path() / "missing", test::fullManifest());
        FAIL() << "no error";
    } catch (const ToolError& e) {
        EXPECT_NE(std::string(e.what()).find("archive summary"), std::string::npos) << e.what();
    }
}

}  // namespace
}  // namespace ovl::archive
