/*
 * Holds renderManifest and writeManifest to an exact text format. Two literals give the whole
 * expected file, one for a default record and one with the optional tables filled in, and small
 * cases check the conditions that bring a table or key into the text. A round trip through
 * parseManifest ties the writer to the reader. The last tests check what writeManifest does on
 * disk: it stores the rendered bytes, replaces an old file and reports a folder that does not
 * exist. A change to a key, its order or a blank line has to be made in these literals too.
 */
#include "archive/manifest_writer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "archive/manifest_reader.h"
#include "base/tool_error.h"
#include "test_support/manifest_samples.h"
#include "test_support/temp_dir.h"

namespace ovl::archive {
namespace {

// Keys of the fixed tables are written even when empty or zero, while optional tables leave no
// trace. [source_drive] has no source_kind line and [par2] no generated line here, though both
// appear in kFullText, so an untouched value is told apart from one that was set. The blank line
// after the last table belongs to the format as well.
const char* const kDefaultText =
    "# Ostrandvale archive manifest\n"
    "# This file is PLAIN TEXT TOML. Readable without any tool.\n"
    "# See RECOVERY.md in this directory for manual recovery steps.\n"
    "\n"
    "[tool]\n"
    "name = \"\"\n"
    "version = \"\"\n"
    "\n"
    "[capture]\n"
    "date_utc = \"\"\n"
    "machine = \"\"\n"
    "\n"
    "[source_drive]\n"
    "physical_drive_number = -1\n"
    "model = \"\"\n"
    "serial = \"\"\n"
    "bus_type = \"\"\n"
    "size_bytes = 0\n"
    "sector_size = 512\n"
    "\n"
    "[format]\n"
    "schema = \"ostrandvale-manifest-v1\"\n"
    "compression = \"zstd\"\n"
    "compression_level = 19\n"
    "compression_workers = 1\n"
    "compression_long_distance = false\n"
    "frame_span_bytes = 0\n"
    "chunk_size = 0\n"
    "image_base_name = \"\"\n"
    "\n"
    "[integrity]\n"
    "raw_image_size = 0\n"
    "raw_image_sha256 = \"\"\n"
    "\n"
    "[par2]\n"
    "redundancy_percent = 100\n"
    "\n";

// Every optional table, in the file's fixed order.
const char* const kFullText =
    "# Ostrandvale archive manifest\n"
    "# This file is PLAIN TEXT TOML. Readable without any tool.\n"
    "# See RECOVERY.md in this directory for manual recovery steps.\n"
    "\n"
    "[tool]\n"
    "name = \"ostrandvale-cli\"\n"
    "version = \"2.1.1\"\n"
    "\n"
    "[capture]\n"
    "date_utc = \"2025-01-31T23:59:59Z\"\n"
    "machine = \"WORKSTATION-7\"\n"
    "archive_id = \"6f1c2a9e-3b4d-4e5f-8a7b-9c0d1e2f3a4b\"\n"
    "label = \"Grandpa's laptop\"\n"
    "\n"
    "[host]\n"
    "name = \"WORKSTATION-7\"\n"
    "os = \"Linux 6.1.0-18-amd64\"\n"
    "\n"
    "[capture_consistency]\n"
    "requested = \"snapshot\"\n"
    "result = \"snapshot-partial\"\n"
    "\n"
    "[[capture_consistency.volumes]]\n"
    "volume = \"/dev/sda1\"\n"
    "mount_paths = \"/boot; /boot/efi\"\n"
    "result = \"locked-and-dismounted\"\n"
    "\n"
    "[[capture_consistency.volumes]]\n"
    "volume = \"/dev/sda2\"\n"
    "mount_paths = \"/\"\n"
    "result = \"not-guarded\"\n"
    "detail = \"busy: the system volume\"\n"
    "\n"
    "[[capture_consistency.snapshots]]\n"
    "volume = \"/dev/sda1\"\n"
    "mount_paths = \"/boot\"\n"
    "offset = 1048576\n"
    "length = 536870912\n"
    "source = \"shadow-copy\"\n"
    "taken_utc = \"2025-01-31T23:50:00Z\"\n"
    "from_raw_offset = 1048576\n"
    "bitlocker = true\n"
    "detail = \"first\"\n"
    "\n"
    "[[capture_consistency.snapshots]]\n"
    "volume = \"/dev/sda2\"\n"
    "mount_paths = \"\"\n"
    "offset = 537919488\n"
    "length = 999666966528\n"
    "source = \"raw\"\n"
    "from_raw_offset = 0\n"
    "bitlocker = false\n"
    "\n"
    "[rescue]\n"
    "mode = \"thorough\"\n"
    "read_order = \"allocated-first\"\n"
    "priority_cached_bytes = 1000\n"
    "priority_failed_bytes = 24\n"
    "passes = 3\n"
    "recovered_bytes = 4096\n"
    "final_bad_bytes = 512\n"
    "timeouts = 17\n"
    "\n"
    "[source_health]\n"
    "file = \"drive-health.toml\"\n"
    "sha256 = \"cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc\"\n"
    "assessment = \"warning\"\n"
    "\n"
    "[source_drive]\n"
    "physical_drive_number = -1\n"
    "model = \"WDC WD10EZEX-08WN4A0\"\n"
    "serial = \"WD-WCC6Y0123456\"\n"
    "bus_type = \"ImageFile\"\n"
    "size_bytes = 1000204886016\n"
    "sector_size = 4096\n"
    "source_kind = \"image-file\"\n"
    "\n"
    "[source_image]\n"
    "path = \"/images/disk.vhdx\"\n"
    "container_format = \"VHDX\"\n"
    "map_file = \"/images/disk.map\"\n"
    "note = \"This archive was made from an image file, not from the drive.\"\n"
    "\n"
    "[format]\n"
    "schema = \"ostrandvale-manifest-v1\"\n"
    "compression = \"zstd\"\n"
    "compression_level = 12\n"
    "compression_workers = 7\n"
    "compression_long_distance = true\n"
    "frame_span_bytes = 67108864\n"
    "chunk_size = 4294967296\n"
    "image_base_name = \"image.img.zst\"\n"
    "\n"
    "[integrity]\n"
    "raw_image_size = 1000204886016\n"
    "raw_image_sha256 = \"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\"\n"
    "\n"
    "[par2]\n"
    "generated = false\n"
    "redundancy_percent = 30\n"
    "\n"
    "[read_errors]\n"
    "count = 2\n"
    "total_bytes_zeroed = 4608\n"
    "\n"
    "[[read_errors.regions]]\n"
    "offset = 4096\n"
    "length = 512\n"
    "\n"
    "[[read_errors.regions]]\n"
    "offset = 1048576\n"
    "length = 4096\n"
    "\n"
    "[[affected_files]]\n"
    "volume = \"/mnt/vol\"\n"
    "path = \"Users/ann/thesis.docx\"\n"
    "file_size = 123456\n"
    "bad_bytes = 512\n"
    "\n"
    "[[chunks]]\n"
    "filename = \"image.img.zst.part0001\"\n"
    "compressed_size = 1234567\n"
    "raw_covered = 4294967296\n"
    "sha256 = \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\"\n"
    "\n"
    "[[chunks]]\n"
    "filename = \"image.img.zst.part0002\"\n"
    "compressed_size = 7654321\n"
    "raw_covered = 18446744073709551615\n"
    "sha256 = \"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb\"\n"
    "\n"
    "[provenance]\n"
    "owner = \"Ann Example\"\n"
    "computer = \"Family PC\"\n"
    "in_use_from = \"2009\"\n"
    "in_use_to = \"2016\"\n"
    "why_archived = \"Family photos\"\n"
    "contents_summary = \"Photos, letters\"\n"
    "\n"
    "[notes]\n"
    "text = \"Captured after the drive started clicking.\"\n"
    "\n"
    "[signature]\n"
    "scheme = \"cms-detached-v1\"\n"
    "file = \"manifest.toml.p7s\"\n"
    "signer_fingerprint = \"dddddddddddddddddddddddddddddddddddddddd\"\n";

// Binary mode keeps line ends as stored, so the comparison covers the real bytes. A file that
// cannot be opened gives an empty string instead of an error, which then fails against the text
// the caller expects.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(RenderManifest, DefaultRecordGivesTheFixedText) { EXPECT_EQ(renderManifest(ArchiveManifest{}), kDefaultText); }

// The sample includes values that are easy to get wrong. raw_covered 18446744073709551615 is the
// largest unsigned 64-bit number and would not fit a signed type. List entries differ in their
// optional keys: the first volume has no detail, the second snapshot neither taken_utc nor detail.
// The numbers also agree with each other: 537919488 + 999666966528 is the size_bytes
// 1000204886016, and the two regions, 512 + 4096, make total_bytes_zeroed 4608.
TEST(RenderManifest, EveryOptionalTableInItsPlace) { EXPECT_EQ(renderManifest(test::fullManifest()), kFullText); }

TEST(RenderManifest, TableConditions) {
    // After change has run, present must occur in the text and absent must not. change is a plain
    // function pointer, so its lambdas cannot capture. absent is matched as a substring:
    // "capture_consistency" rules out the table and both of its lists at once, while
    // "[[capture_consistency" rules out only the lists.
    struct Case {
        const char* what;
        void (*change)(ArchiveManifest&);
        const char* present;
        const char* absent;
    } cases[] = {
        {"empty source kind is written, no image table", [](ArchiveManifest& m) { m.source_drive.source_kind.clear(); },
         "source_kind = \"\"\n", "[source_image]"},
        {"image file without optional image keys",
         [](ArchiveManifest& m) { m.source_drive.source_kind = "image-file"; },
         "[source_image]\npath = \"\"\nnote = ", "container_format"},
        {"volumes and snapshots need a requested or result word",
         [](ArchiveManifest& m) {
             // Entries alone do not open the table. requested and result stay empty here, so
             // neither list may be written.
             m.capture_consistency.volumes.push_back({"v", "m", "locked", ""});
             m.capture_consistency.snapshots.push_back({});
         },
         "[par2]", "capture_consistency"},
        {"result alone opens the consistency table", [](ArchiveManifest& m) { m.capture_consistency.result = "live"; },
         "[capture_consistency]\nrequested = \"\"\nresult = \"live\"\n\n", "[[capture_consistency"},
        {"rescue without read order has no priority counters", [](ArchiveManifest& m) { m.rescue.mode = "fast"; },
         "[rescue]\nmode = \"fast\"\npasses = 0\nrecovered_bytes = 0\nfinal_bad_bytes = 0\ntimeouts = 0\n\n",
         "priority_cached_bytes"},
        {"generated true", [](ArchiveManifest& m) { m.par2.generated = true; },
         "[par2]\ngenerated = true\nredundancy_percent = 100\n", "[read_errors]"},
        {"one provenance key", [](ArchiveManifest& m) { m.provenance.in_use_to = "2020"; },
         "[provenance]\nin_use_to = \"2020\"\n\n", "owner"},
        {"host needs an os", [](ArchiveManifest& m) { m.capture.machine = "pc"; }, "machine = \"pc\"", "[host]"},
        {"health table needs a file", [](ArchiveManifest& m) { m.source_health.sha256 = "x"; }, "[par2]",
         "[source_health]"},
        {"signature table needs a scheme", [](ArchiveManifest& m) { m.signature.file = "x"; }, "[par2]", "[signature]"},
    };
    for (const auto& c : cases) {
        // A new default record for each case keeps one change from showing up in the next.
        ArchiveManifest m;
        c.change(m);
        const std::string text = renderManifest(m);
        EXPECT_NE(text.find(c.present), std::string::npos) << c.what << "\n" << text;
        EXPECT_EQ(text.find(c.absent), std::string::npos) << c.what << "\n" << text;
    }
}

TEST(RenderManifest, EndingsWithNotesAndSignature) {
    ArchiveManifest notesOnly;
    notesOnly.notes.text = "n";
    // [notes] adds no blank line after its text, unlike [par2] before it, so the file ends right
    // after the value.
    EXPECT_TRUE(renderManifest(notesOnly).ends_with("redundancy_percent = 100\n\n[notes]\ntext = \"n\"\n"));

    ArchiveManifest signatureOnly;
    signatureOnly.signature = {"cms-detached-v1", "manifest.toml.p7s", "ab"};
    // The signature table starts with a blank line of its own, which separates it from [notes]
    // when there is one. Without notes that line adds to the one ending [par2], hence the two
    // blank lines here.
    EXPECT_TRUE(renderManifest(signatureOnly)
                    .ends_with("redundancy_percent = 100\n\n\n[signature]\nscheme = \"cms-detached-v1\"\n"
                               "file = \"manifest.toml.p7s\"\nsigner_fingerprint = \"ab\"\n"));
}

TEST(RenderManifest, WriterReaderWriterIsStable) {
    ArchiveManifest invalidUtf8;
    // The bytes ff and fe never occur in UTF-8, and e2 82 is a three-byte sequence cut short, so
    // this label does not come back as it was.
    invalidUtf8.capture.label = "bad \xff\xfe bytes \xe2\x82";
    const struct {
        ArchiveManifest record;
        bool readsBackEqual;
    } cases[] = {
        {ArchiveManifest{}, true}, {test::fullManifest(), true}, {test::escapeManifest(), true}, {invalidUtf8, false}};
    for (const auto& c : cases) {
        const std::string first = renderManifest(c.record);
        const ArchiveManifest back = parseManifest(first);
        // This asks for stability of the text, not of the record: whatever the writer emits for
        // the invalid bytes must survive reading and render the same again.
        EXPECT_EQ(renderManifest(back), first);
        // A false flag only skips the comparison; it does not demand that the records differ.
        if (c.readsBackEqual) {
            EXPECT_TRUE(back == c.record) << first;
        }
    }
}

TEST(WriteManifest, ReplacesTheFileWholeWithTheRenderedBytes) {
    test::TempDir dir;
    const auto path = dir.path() / "manifest.toml";
    {
        // The inner scope closes the stream, so the old bytes are written out before the link is
        // made. They are far longer than kFullText, so an overwrite without truncation would show
        // as a tail of x's.
        std::ofstream old(path, std::ios::binary);
        old << std::string(100000, 'x');
    }
    // Holds the number of links, not an inode number. It is taken before old-link exists, which is
    // why 1 is expected below.
    const auto inodeBefore = std::filesystem::hard_link_count(path);
    // Both names now lead to one file. Writing into that file would show through old-link, while
    // putting a new file under the manifest's name leaves old-link with the old bytes.
    std::filesystem::create_hard_link(path, dir.path() / "old-link");
    writeManifest(dir.path(), test::fullManifest());
    EXPECT_EQ(readFile(path), kFullText);
    // Replaced by a new file, not rewritten in place: the old file is untouched.
    EXPECT_EQ(readFile(dir.path() / "old-link"), std::string(100000, 'x'));
    EXPECT_EQ(inodeBefore, 1u);
    // Once the write is done, no entry may carry the marker of a temporary file anywhere in its
    // name.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        EXPECT_EQ(entry.path().filename().string().find(".ostrandvale-tmp."), std::string::npos);
    }
    EXPECT_TRUE(parseManifest(readFile(path)) == test::fullManifest());
}

TEST(WriteManifest, MissingFolderFailsWithToolError) {
    test::TempDir dir;
    // The folder has to exist beforehand. writeManifest reports its absence as a ToolError and
    // does not create it, which the second check confirms.
    EXPECT_THROW(writeManifest(dir.path() / "missing", ArchiveManifest{}), ToolError);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));
}

}  // namespace
}  // namespace ovl::archive
