/*
 * Checks the text form of a capture journal from both sides: renderCaptureJournal must produce
 * exact bytes, and parseCaptureJournal must turn them back into an equal record. The sample
 * journals supply the data, and single fields are changed to reach the optional keys and the
 * escaping. The last test goes through the disk in a temporary folder: a valid journal is saved
 * and read back, then an invalid one is refused and the saved file must stay as it was.
 */
#include "capture/journal/journal_writer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "base/tool_error.h"
#include "capture/journal/journal_reader.h"
#include "test_support/archive_tree.h"
#include "test_support/error_text.h"
#include "test_support/journal_fixture.h"
#include "test_support/temp_dir.h"

namespace ovl::capture {
namespace {
namespace fs = std::filesystem;

// The whole file of a journal without chunks, read errors or snapshots: it ends after the
// [transaction] table and its empty line.
TEST(RenderCaptureJournal, WritesTheExactText) {
    // Empty strings and zero counters are written out rather than left out, so a new field changes
    // this text as well. An exception is source_map_path, which is absent here because the sample
    // has no map path. The size of 1000 is not a multiple of the 512-byte sector; an image source
    // may have such a size.
    const std::string expected =
        "# Ostrandvale resumable capture journal\n"
        "# Unknown fields are rejected so resume never guesses.\n"
        "\n"
        "schema_version = 1\n"
        "archive_id = \"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee\"\n"
        "created_utc = \"2024-06-01T00:00:00Z\"\n"
        "updated_utc = \"2024-06-01T00:00:00Z\"\n"
        "machine = \"laptop\"\n"
        "state = \"initializing\"\n"
        "state_detail = \"capture initialized\"\n"
        "raw_committed = 0\n"
        "\n"
        "[source]\n"
        "drive_number = -1\n"
        "device_path = \"/images/disk.vhd\"\n"
        "model = \"disk.vhd\"\n"
        "serial = \"\"\n"
        "bus_type = \"ImageFile\"\n"
        "size_bytes = 1000\n"
        "sector_size = 512\n"
        "first_sample_sha256 = \"\"\n"
        "last_sample_sha256 = \"\"\n"
        "\n"
        "[options]\n"
        "compression = \"zstd\"\n"
        "compression_level = 19\n"
        "compression_workers = 1\n"
        "compression_long_distance = false\n"
        "frame_span_bytes = 0\n"
        "chunk_size = 1073741824\n"
        "image_base_name = \"image.img.zst\"\n"
        "par2_redundancy_percent = 100\n"
        "skip_par2 = false\n"
        "skip_verify = false\n"
        "allow_system_drive = false\n"
        "skip_drive_health = false\n"
        "signer_fingerprint = \"\"\n"
        "rescue_mode = \"off\"\n"
        "allocation_priority = false\n"
        "max_consecutive_block_failures = 0\n"
        "snapshot_unlocked_bitlocker = false\n"
        "consistency_mode = \"strict\"\n"
        "source_image = \"/images/disk.vhd\"\n"
        "source_image_format = \"vhd\"\n"
        "source_map = \"\"\n"
        "label = \"\"\n"
        "notes = \"\"\n"
        "provenance_owner = \"\"\n"
        "provenance_computer = \"\"\n"
        "provenance_in_use_from = \"\"\n"
        "provenance_in_use_to = \"\"\n"
        "provenance_why_archived = \"\"\n"
        "provenance_contents_summary = \"\"\n"
        "\n"
        "[rescue]\n"
        "mode = \"off\"\n"
        "completed_passes = 0\n"
        "read_attempts = 0\n"
        "bytes_initially_unreadable = 0\n"
        "bytes_recovered = 0\n"
        "bytes_unrecoverable = 0\n"
        "timeouts = 0\n"
        "read_order = \"\"\n"
        "priority_cached_bytes = 0\n"
        "priority_failed_bytes = 0\n"
        "last_pass = \"\"\n"
        "detail = \"\"\n"
        "\n"
        "[consistency]\n"
        "requested_mode = \"strict\"\n"
        "effective_mode = \"pending\"\n"
        "volumes_discovered = 0\n"
        "volumes_locked = 0\n"
        "volumes_dismounted = 0\n"
        "fully_consistent = false\n"
        "degraded = false\n"
        "detail = \"\"\n"
        "\n"
        "[transaction]\n"
        "active = false\n"
        "sequence = 0\n"
        "raw_offset = 0\n"
        "intended_raw_bytes = 0\n"
        "partial_filename = \"\"\n"
        "final_filename = \"\"\n"
        "\n";
    // Compares the whole text, so key order, spacing and the blank line after each table are all
    // fixed by this test.
    EXPECT_EQ(renderCaptureJournal(test::sampleImageJournal()), expected);
}

TEST(RenderCaptureJournal, ArraysFollowTheTablesInListOrder) {
    const std::string text = renderCaptureJournal(test::sampleDriveJournal());
    // In TOML a key belongs to the last header above it, so the plain tables must be finished
    // before the first [[chunks]] entry. Within the arrays, the entries keep the order of their
    // lists.
    const std::string tail =
        "[transaction]\n"
        "active = true\n"
        "sequence = 3\n"
        "raw_offset = 2097152\n"
        "intended_raw_bytes = 1048576\n"
        "partial_filename = \"image.img.zst.part0003.partial\"\n"
        "final_filename = \"image.img.zst.part0003\"\n"
        "\n"
        "[[chunks]]\n"
        "filename = \"image.img.zst.part0001\"\n"
        "compressed_size = 400000\n"
        "raw_covered = 1048576\n"
        "sha256 = \"" +
        test::hexDigest('a') +
        "\"\n"
        "\n"
        "[[chunks]]\n"
        "filename = \"image.img.zst.part0002\"\n"
        "compressed_size = 300000\n"
        "raw_covered = 1048576\n"
        "sha256 = \"" +
        test::hexDigest('b') +
        "\"\n"
        "\n"
        "[[read_errors]]\n"
        "offset = 4096\n"
        "length = 512\n"
        "attempts = 3\n"
        "last_error = \"errno 5: Input/output error\"\n"
        "\n"
        "[[snapshots]]\n"
        "volume = \"vol1\"\n"
        "mount_points = \"/mnt/a; /mnt/b\"\n"
        "offset = 1048576\n"
        "length = 1048576\n"
        "source = \"raw\"\n"
        "taken_utc = \"\"\n"
        "from_raw_offset = 0\n"
        "bitlocker = false\n"
        "detail = \"volume snapshots are not available on this system\"\n"
        "\n";
    // Stops the test if the text is too short. Otherwise the unsigned subtraction below would wrap
    // to a huge offset and substr would throw instead of showing a useful failure.
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    EXPECT_NE(text.find("drive_number = 2\n"), std::string::npos);
    // A quote inside a value gets a backslash before it, so it cannot end the string early.
    EXPECT_NE(text.find("label = \"Old \\\"Family\\\" PC\"\n"), std::string::npos);
    // A line break inside a value is written as a backslash and an n, which keeps each value on
    // one line of the file.
    EXPECT_NE(text.find("notes = \"from the attic\\nsecond line\"\n"), std::string::npos);
}

TEST(CaptureJournalText, RendersAndReadsBackToAnEqualRecord) {
    for (const CaptureJournal& j : {test::sampleDriveJournal(), test::sampleImageJournal()}) {
        const std::string text = renderCaptureJournal(j);
        EXPECT_EQ(parseCaptureJournal(text), j);
        std::string crlf;
        // Puts a carriage return before each line feed, as an editor on Windows may do. Line
        // breaks inside values are escaped by now, so only the ends of lines change and the parsed
        // record must stay equal.
        for (const char c : text) {
            if (c == '\n') crlf += '\r';
            crlf += c;
        }
        EXPECT_EQ(parseCaptureJournal(crlf), j);
    }
    // Every byte value a text may hold survives the round trip (control bytes included).
    CaptureJournal j = test::sampleDriveJournal();
    // Starts at 1 and stops at 127, so quotes, backslashes, line breaks and DEL are all covered.
    // Bytes from 128 up are left out because one alone is not valid UTF-8; the label below brings
    // a whole multi-byte character instead.
    for (int b = 1; b < 128; ++b) j.options.notes.push_back(static_cast<char>(b));
    // The second word is a literal backslash followed by u0041. If the writer did not escape the
    // backslash, the reader would turn it into the letter A.
    j.options.label = "\xE2\x82\xAC \\u0041 \"q\"";
    EXPECT_EQ(parseCaptureJournal(renderCaptureJournal(j)), j);
}

// The finished copy of the provenance folder, file by file, after every other array; a journal
// without it (one of an earlier version, or of a capture without the folder) has none.
TEST(CaptureJournalText, KeepsTheProvenanceCopyFileByFile) {
    CaptureJournal j = test::sampleDriveJournal();
    const std::string without = renderCaptureJournal(j);
    EXPECT_EQ(without.find("provenance_files"), std::string::npos);
    // The second entry holds the edge cases: a subfolder, a non-ASCII letter, quotes in the path
    // and a size of 0, which is a valid empty file.
    j.provenance_files = {{"label.jpg", 11, test::hexDigest('d')},
                          {"scans/r\xC3\xA9\"1\".pdf", 0, test::hexDigest('e')}};
    const std::string text = renderCaptureJournal(j);
    // Begins with the blank line that closes the entry before it, so the test also fixes the gap
    // between the arrays.
    const std::string tail =
        "\n[[provenance_files]]\npath = \"label.jpg\"\nsize = 11\nsha256 = \"" + test::hexDigest('d') +
        "\"\n\n[[provenance_files]]\npath = \"scans/r\xC3\xA9\\\"1\\\".pdf\"\nsize = 0\nsha256 = \"" +
        test::hexDigest('e') + "\"\n\n";
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    EXPECT_EQ(parseCaptureJournal(text), j);
    // A missing array is read as an empty list and is no error.
    EXPECT_EQ(parseCaptureJournal(without).provenance_files, std::vector<CaptureProvenanceFile>{});
    // An entry is whole or refused.
    const std::string cut =
        text.substr(0, text.size() - ("size = 0\nsha256 = \"" + test::hexDigest('e') + "\"\n\n").size());
    EXPECT_EQ(test::errorOf([&] { parseCaptureJournal(cut); }), "capture journal missing provenance_files.size");
}

TEST(CaptureJournalText, KeepsTheMapsPathOnlyWhenThereIsOne) {
    // A capture with a map records where it is, for a resume to read it again.
    CaptureJournal j = test::sampleImageJournal();
    j.options.source_map = "disk.map";
    j.options.source_map_path = "/images/disk.map";
    const std::string text = renderCaptureJournal(j);
    // The search text spans two lines, so the path must come directly after source_map.
    EXPECT_NE(text.find("source_map = \"disk.map\"\nsource_map_path = \"/images/disk.map\"\n"), std::string::npos);
    EXPECT_EQ(parseCaptureJournal(text), j);
    // Without a map, and in journals of earlier versions, the key is absent.
    j.options.source_map_path.clear();
    const std::string earlier = renderCaptureJournal(j);
    EXPECT_EQ(earlier.find("source_map_path"), std::string::npos);
    EXPECT_EQ(parseCaptureJournal(earlier), j);
}

TEST(SaveCaptureJournal, WritesAtomicallyAndRefusesAnInvalidRecord) {
    test::TempDir tmp;
    EXPECT_EQ(captureJournalPath(tmp.path()), tmp.path() / "capture-state.toml");
    const CaptureJournal good = test::sampleDriveJournal();
    saveCaptureJournal(tmp.path(), good);
    const std::string saved = test::readFileText(captureJournalPath(tmp.path()));
    EXPECT_EQ(saved, renderCaptureJournal(good));
    EXPECT_EQ(readCaptureJournal(tmp.path()), good);

    CaptureJournal bad = good;
    // Makes the count 2097153 while the chunks still add up to 2097152, a fault that only
    // validation can notice because the record would render without trouble.
    bad.raw_committed += 1;
    // The catch clause also fixes the type of the error: anything other than a ToolError escapes
    // it and fails the test.
    try {
        saveCaptureJournal(tmp.path(), bad);
        FAIL() << "an inconsistent journal was saved";
    } catch (const ToolError& e) {
        EXPECT_STREQ(e.what(), "capture journal committed byte count is inconsistent");
    }
    // The refusal has to come before the existing file is touched, since a resume depends on the
    // last good journal.
    EXPECT_EQ(test::readFileText(captureJournalPath(tmp.path())), saved);
    // Nothing but the journal itself: no temporary left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace ovl::capture
