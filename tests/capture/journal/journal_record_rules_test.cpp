/*
 * Pins the rules that decide whether a recorded journal can be resumed: what a capture writes must
 * be accepted, and a value it would not write must be refused with a message naming its key.
 * Journals start from initializeCaptureJournal, and commitPart and commitWindow then add parts
 * while keeping the part list, the committed byte count and the rescue totals in step. The refusal
 * helper runs three validators in turn and returns the text of the first error, or an empty
 * string. The table tests compare that text exactly, so rewording a message means changing it here
 * as well. The timestamp check is also tested by itself.
 */
#include "capture/journal/journal_record_rules.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "capture/encode/chunk_sink.h"
#include "capture/journal/capture_journal_start.h"
#include "capture/journal/journal_option_rules.h"
#include "capture/journal/journal_validation.h"
#include "capture/options/archive_options.h"
#include "capture/rescue/rescue_acquisition.h"
#include "core/time_text.h"
#include "sources/drive_info.h"
#include "test_support/error_text.h"
#include "test_support/journal_fixture.h"
#include "test_support/temp_dir.h"

namespace ovl::test {
// From capture_source_identity_test.cpp.
const sources::DriveInfo& imageSourceFor(const std::filesystem::path& file);
}  // namespace ovl::test

namespace ovl::capture {
namespace {

// The 64-bit type matters: 8 * GiB is 8589934592, past what 32 bits hold.
constexpr std::uint64_t GiB = std::uint64_t{1} << 30;

// The journal a capture of a drive of 8 GiB and one sector, in 4 GiB parts, starts with.
CaptureJournal startedWith(const ArchiveOptions& options) {
    sources::DriveInfo drive;
    drive.number = 3;
    drive.serial = "S-1";
    drive.model = "Disk";
    drive.bus = "SATA";
    // The extra sector makes a third part of 512 bytes. It also leaves a journal with two full
    // parts short of the end of the drive, so an offset of 8 GiB + 512 is beyond what is
    // committed.
    drive.size = 8 * GiB + 512;
    drive.sectorSize = 512;
    return initializeCaptureJournal(options, drive);
}

// Commits the next part as the chunk sink does: its name, and `raw` bytes of the source.
void commitPart(CaptureJournal& journal, std::uint64_t raw) {
    // Parts are numbered from 1: with an empty list this gives part0001. The rules check a name
    // against its position in the list, so the number is taken before the part is appended.
    const auto number = static_cast<std::int32_t>(journal.chunks.size() + 1);
    journal.chunks.push_back({chunkPartName(journal.options.image_base_name, number), 1000, raw, test::hexDigest('c')});
    // Must stay the sum of raw_covered over the parts, or the journal is refused as inconsistent.
    journal.raw_committed += raw;
}

// Commits a rescued window with its statistics, as the rescue's commit callback does.
void commitWindow(CaptureJournal& journal, std::uint64_t raw, const RescueStats& stats) {
    // Statistics add up across windows: the passes, byte counts and time-outs of this one join the
    // totals in journal.rescue, and its read errors join the journal's list.
    std::optional<RescueStats> pending = stats;
    applyPendingRescueStats(journal, pending);
    commitPart(journal, raw);
}

// Order matters, because the first validator that throws supplies the message. A case aimed at the
// recorded values has to pass the general checks and the option rules first, or a different text
// comes back.
std::string refusal(const CaptureJournal& journal) {
    return test::errorOf([&] {
        validateCaptureJournal(journal);
        requireCommandLineOptionValues(journal);
        requireRecordedValues(journal);
    });
}

// A gentle rescue with snapshots, two windows committed: every value these rules look at is set.
CaptureJournal rescuedWithSnapshots() {
    ArchiveOptions options;
    options.rescue_mode = RescueMode::Gentle;
    // Needed for the snapshot records below: a journal in another consistency mode that holds some
    // is refused.
    options.consistency_mode = sources::ConsistencyMode::Snapshot;
    CaptureJournal j = startedWith(options);
    // A shadow copy carries the time it was taken, here 1700000000 seconds after the epoch, which
    // is 2023-11-14T22:13:20Z. The raw volume after it has none, because a time there would be
    // refused.
    j.snapshots.push_back({"\\\\?\\Volume{1}", "/mnt/a", 1 << 20, GiB, "shadow-copy",
                           core::formatUtcTimestamp(1700000000), 0, false, ""});
    j.snapshots.push_back(
        {"\\\\?\\Volume{2}", "", 2 * GiB, GiB, "raw", "", 0, true, "BitLocker volume left encrypted"});
    // Three sectors failed at first: one read on the trim pass, two never; three reads timed out.
    commitWindow(j, 4 * GiB, {3, 512, 1024, 3, {{4096, 1024}}});
    // This window reads cleanly in one pass. The totals become 4 passes, 512 bytes recovered, 1024
    // never read, 1536 unreadable at first and 3 time-outs; the rescue edits in the refusal table
    // start from these figures.
    commitWindow(j, 4 * GiB, {1, 0, 0, 0, {}});
    j.provenance_files = {{"label.jpg", 12, test::hexDigest('d')},
                          {"scans/receipt \xC3\xA9.pdf", 0, test::hexDigest('e')}};
    return j;
}

// Whatever a capture writes, a resume takes back.
TEST(JournalRecordRules, AcceptsWhatCapturesWrite) {
    test::TempDir tmp;
    const std::filesystem::path file = tmp.path() / "disk.iso";
    std::ofstream(file, std::ios::binary) << std::string(4096, 'd');
    const struct {
        const char* what;
        std::function<CaptureJournal()> make;
    } cases[] = {
        {"a drive capture just started", [] { return startedWith(ArchiveOptions{}); }},
        {"parts committed early by a pause, then whole ones, then the rest",
         [] {
             // Short parts may stand anywhere in the list: 1 MiB + 4 GiB + (4 GiB - 1 MiB) + 512
             // bytes add up to the whole drive, and no part is over the 4 GiB chunk size.
             CaptureJournal j = startedWith(ArchiveOptions{});
             commitPart(j, 1 << 20);
             commitPart(j, 4 * GiB);
             commitPart(j, 4 * GiB - (1 << 20));
             commitPart(j, 512);
             return j;
         }},
        {"an image file with its map, committed",
         [&] {
             ArchiveOptions options;
             options.source_image = file;
             options.source_map = tmp.path() / "maps" / "disk.map";
             CaptureJournal j = initializeCaptureJournal(options, test::imageSourceFor(file));
             commitPart(j, 4096);
             return j;
         }},
        {"a gentle rescue with shadow copies and raw volumes", [] { return rescuedWithSnapshots(); }},
        {"a thorough rescue at its most passes and time-outs",
         [] {
             ArchiveOptions options;
             // Thorough allows five passes over a window, so a sector can time out five times at
             // most. Two sectors of 512 bytes make 1024 bytes and 2 x 5 = 10 time-outs, exactly
             // the limit.
             options.rescue_mode = RescueMode::Thorough;
             CaptureJournal j = startedWith(options);
             // Two sectors never read: each met the fast, trim and three sector passes' time limits.
             commitWindow(j, 4 * GiB, {5, 0, 1024, 10, {{0, 1024}}});
             return j;
         }},
        {"a machine name beyond ASCII with a control character",
         [] {
             CaptureJournal j = startedWith(ArchiveOptions{});
             // Valid UTF-8 is all that is asked of the name: the two bytes C3 BC form one letter,
             // and the control character does not matter.
             j.machine = "B\xc3\xbcro\x01";
             return j;
         }},
        {"the last second of a leap day",
         [] {
             CaptureJournal j = startedWith(ArchiveOptions{});
             j.created_utc = "2024-02-29T23:59:59Z";
             return j;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(refusal(c.make()), "");
    }
}

TEST(JournalRecordRules, EachValueTheCaptureWouldNotWriteIsNamedWithItsKey) {
    const std::string time = "; it must be a UTC time such as 2026-01-31T12:00:00Z, as the capture writes it";
    // This message leaves the value out, unlike the one for times: quoting bytes that are not
    // UTF-8 would make the error text invalid as well.
    const std::string utf8 = " is not valid UTF-8 text; it must be, as the capture writes it";
    const std::string notBelow =
        " is not a path below provenance/ without \".\" or \"..\" parts, as the capture writes it";
    const struct {
        const char* what;
        // Where two fields must agree, an edit changes both, so that the rule under test is the
        // one that answers. The case of a capture that took no snapshots sets the option and
        // consistency.requested_mode together for this reason.
        std::function<void(CaptureJournal&)> edit;
        // Lists are counted from 1 in the messages and from 0 in the edits, so chunks[1] in a
        // lambda is chunks[2] in its text. Some limits come from the base journal: 2 windows at 1
        // to 3 gentle passes give 2 to 6, and 1536 unreadable bytes are 3 sectors, which at 3
        // reads each allow 9 time-outs, so 7 passes and 10 time-outs are one too many.
        std::string message;
    } cases[] = {
        {"a path for the start time", [](auto& j) { j.created_utc = "/etc/shadow"; },
         "capture journal created_utc is \"/etc/shadow\"" + time},
        {"no 30th of February", [](auto& j) { j.created_utc = "2026-02-30T12:00:00Z"; },
         "capture journal created_utc is \"2026-02-30T12:00:00Z\"" + time},
        {"a 29th of February outside a leap year", [](auto& j) { j.created_utc = "2025-02-29T12:00:00Z"; },
         "capture journal created_utc is \"2025-02-29T12:00:00Z\"" + time},
        {"hour 24", [](auto& j) { j.created_utc = "2026-01-31T24:00:00Z"; },
         "capture journal created_utc is \"2026-01-31T24:00:00Z\"" + time},
        {"a leap second", [](auto& j) { j.created_utc = "2026-01-31T23:59:60Z"; },
         "capture journal created_utc is \"2026-01-31T23:59:60Z\"" + time},
        {"a space for the T", [](auto& j) { j.created_utc = "2026-01-31 12:00:00Z"; },
         "capture journal created_utc is \"2026-01-31 12:00:00Z\"" + time},
        {"a time zone", [](auto& j) { j.created_utc = "2026-01-31T12:00:00+01:00"; },
         "capture journal created_utc is \"2026-01-31T12:00:00+01:00\"" + time},
        {"a machine name that is not UTF-8", [](auto& j) { j.machine = "pc\xff"; }, "capture journal machine" + utf8},
        {"a model that is not UTF-8", [](auto& j) { j.source.model = "WD\xc3"; },
         "capture journal source.model" + utf8},
        {"a serial that is not UTF-8", [](auto& j) { j.source.serial = "\x80"; },
         "capture journal source.serial" + utf8},
        {"a bus that is not UTF-8", [](auto& j) { j.source.bus_type = "US\xe9"; },
         "capture journal source.bus_type" + utf8},
        {"a part named as the next one", [](auto& j) { j.chunks[1].filename = "image.img.zst.part0003"; },
         "capture journal chunks[2].filename is \"image.img.zst.part0003\"; it must be image.img.zst.part0002, the "
         "name the capture gives part 2"},
        {"a part named as another file", [](auto& j) { j.chunks[0].filename = "notes.txt"; },
         "capture journal chunks[1].filename is \"notes.txt\"; it must be image.img.zst.part0001, the name the "
         "capture gives part 1"},
        {"a part longer than the chunk size",
         [](auto& j) {
             // Moving one sector between the parts keeps their sum at 8 GiB, so the committed
             // count still holds and the chunk size rule answers: 4294967296 + 512 = 4294967808.
             j.chunks[0].raw_covered += 512;
             j.chunks[1].raw_covered -= 512;
         },
         "capture journal chunks[1].raw_covered is 4294967808; it must be at most options.chunk_size (4294967296), as "
         "the capture cuts its parts"},
        {"a part's name for the rescue mode", [](auto& j) { j.rescue.mode = "image.img.zst.part0001.partial"; },
         "capture journal rescue.mode is \"image.img.zst.part0001.partial\"; it must name the rescue mode of "
         "options.rescue_mode (gentle) in a word --rescue takes"},
        {"another rescue mode", [](auto& j) { j.rescue.mode = "thorough"; },
         "capture journal rescue.mode is \"thorough\"; it must name the rescue mode of options.rescue_mode (gentle) "
         "in a word --rescue takes"},
        {"fewer passes than windows", [](auto& j) { j.rescue.completed_passes = 1; },
         "capture journal rescue.completed_passes is 1; it must be between 2 and 6 for 2 committed part(s) (rescue "
         "mode gentle), as the capture counts them"},
        {"more passes than the windows may take", [](auto& j) { j.rescue.completed_passes = 7; },
         "capture journal rescue.completed_passes is 7; it must be between 2 and 6 for 2 committed part(s) (rescue "
         "mode gentle), as the capture counts them"},
        {"unreadable bytes that are not their two parts", [](auto& j) { j.rescue.bytes_initially_unreadable += 512; },
         "capture journal rescue.bytes_initially_unreadable is 2048; it must be rescue.bytes_recovered plus "
         "rescue.bytes_unrecoverable (1536), within the 8589934592 bytes committed, as the capture counts them"},
        {"bytes never read beyond the read errors", [](auto& j) { j.read_errors[0].length = 512; },
         "capture journal rescue.bytes_unrecoverable is 1024; it must be at most the 512 bytes of the journal's read "
         "errors, as the capture counts them"},
        {"more time-outs than reads that could fail", [](auto& j) { j.rescue.timeouts = 10; },
         "capture journal rescue.timeouts is 10; it must be at most 9, 3 reads of each of the 3 sector(s) "
         "unreadable at first (rescue mode gentle), as the capture counts them"},
        {"a snapshot read some other way", [](auto& j) { j.snapshots[0].source = "vss"; },
         "capture journal snapshots[1].source is \"vss\"; it must be shadow-copy or raw, as the capture writes it"},
        {"a snapshot taken at no time", [](auto& j) { j.snapshots[0].taken_utc = "yesterday"; },
         "capture journal snapshots[1].taken_utc is \"yesterday\"; it must be empty, or for a shadow copy a UTC time "
         "such as 2026-01-31T12:00:00Z, as the capture writes it"},
        {"a raw volume with a snapshot time", [](auto& j) { j.snapshots[1].taken_utc = "2026-01-31T12:00:00Z"; },
         "capture journal snapshots[2].taken_utc is \"2026-01-31T12:00:00Z\"; it must be empty, or for a shadow copy "
         "a UTC time such as 2026-01-31T12:00:00Z, as the capture writes it"},
        {"a snapshot taken beyond what was committed", [](auto& j) { j.snapshots[1].from_raw_offset = 8 * GiB + 512; },
         "capture journal snapshots[2].from_raw_offset is 8589935104; it must be at most the 8589934592 bytes "
         "committed, as the capture writes it"},
        {"a snapshot's volume that is not UTF-8", [](auto& j) { j.snapshots[0].volume = "\xfe"; },
         "capture journal snapshots[1].volume" + utf8},
        {"a snapshot's mount points that are not UTF-8", [](auto& j) { j.snapshots[0].mount_paths = "/mnt/\xc0"; },
         "capture journal snapshots[1].mount_points" + utf8},
        {"a snapshot's detail that is not UTF-8", [](auto& j) { j.snapshots[1].detail = "ok\xff"; },
         "capture journal snapshots[2].detail" + utf8},
        {"snapshots of a capture that took none",
         [](auto& j) { j.options.consistency_mode = j.consistency.requested_mode = "strict"; },
         "capture journal snapshots holds 2 record(s) but options.consistency_mode is \"strict\"; only a capture "
         "with --consistency snapshot records them"},
        {"a provenance file above the folder",
         [](auto& j) { j.provenance_files[1].path = "scans/../../manifest.toml"; },
         "capture journal provenance_files[2].path" + notBelow},
        {"a provenance file by an absolute path", [](auto& j) { j.provenance_files[0].path = "/etc/shadow"; },
         "capture journal provenance_files[1].path" + notBelow},
        {"a provenance file with no name", [](auto& j) { j.provenance_files[0].path.clear(); },
         "capture journal provenance_files[1].path" + notBelow},
        {"a provenance path that is not UTF-8", [](auto& j) { j.provenance_files[0].path = "label\xff.jpg"; },
         "capture journal provenance_files[1].path" + notBelow},
        {"one provenance file twice", [](auto& j) { j.provenance_files[1].path = "label.jpg"; },
         "capture journal provenance_files[2].path names the file of an earlier entry; the capture records each "
         "file it copied once"},
        {"a provenance digest that is not SHA-256", [](auto& j) { j.provenance_files[0].sha256 = "abc"; },
         "capture journal provenance_files[1].sha256 is not 64 lower-case hexadecimal digits, as the capture "
         "writes it"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CaptureJournal journal = rescuedWithSnapshots();
        // Shows that the base is accepted before the edit, so the message that follows can come
        // from nothing else. Being fatal, a failure here ends the whole test rather than one case.
        ASSERT_EQ(refusal(journal), "");
        c.edit(journal);
        EXPECT_EQ(refusal(journal), c.message);
    }
}

// A capture read without rescue passes counts none, in whichever word --rescue took.
TEST(JournalRecordRules, WithoutRescueEveryRescueCountIsZero) {
    const std::string tail =
        " but the capture reads without rescue passes (rescue mode none); it must be 0, as the "
        "capture counts them";
    const struct {
        const char* what;
        // Edits reach the totals alone; options.rescue_mode stays at none, the default. The word
        // off is accepted because it names the same mode, whereas gentle names another. The retry
        // case sets both byte counts to 512, so the rule on their sum holds and the zero rule
        // answers.
        std::function<void(CaptureRescueTotals&)> edit;
        std::string message;
    } cases[] = {
        {"the word off", [](auto& r) { r.mode = "off"; }, ""},
        {"a pass", [](auto& r) { r.completed_passes = 1; }, "capture journal rescue.completed_passes is 1" + tail},
        {"bytes read on retry", [](auto& r) { r.bytes_initially_unreadable = r.bytes_recovered = 512; },
         "capture journal rescue.bytes_initially_unreadable is 512" + tail},
        {"a time-out", [](auto& r) { r.timeouts = 1; }, "capture journal rescue.timeouts is 1" + tail},
        {"a rescue mode", [](auto& r) { r.mode = "gentle"; },
         "capture journal rescue.mode is \"gentle\"; it must name the rescue mode of options.rescue_mode (none) in a "
         "word --rescue takes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CaptureJournal journal = startedWith(ArchiveOptions{});
        // With one part committed, one pass would be a valid count for a rescue; it is refused
        // here because of the mode.
        commitPart(journal, 4 * GiB);
        c.edit(journal.rescue);
        EXPECT_EQ(refusal(journal), c.message);
    }
}

// An image file has no drive number; the capture writes -1 for it.
TEST(JournalRecordRules, AnImageFileHasNoDriveNumber) {
    test::TempDir tmp;
    const std::filesystem::path file = tmp.path() / "disk.img";
    std::ofstream(file, std::ios::binary) << std::string(4096, 'd');
    ArchiveOptions options;
    options.source_image = file;
    CaptureJournal journal = initializeCaptureJournal(options, test::imageSourceFor(file));
    ASSERT_EQ(refusal(journal), "");
    // The drive journals above are given the same number 3 and pass, so it is refused for the kind
    // of source and not for its value.
    journal.source.drive_number = 3;
    EXPECT_EQ(refusal(journal),
              "capture journal source.drive_number is 3 but the source is an image file; it must be -1 for an image "
              "file, as the capture writes it");
}

TEST(UtcTimestamp, OnlyTheFormTheProgramWrites) {
    // The epoch, a leap day and the last second of the last year that fits four digits.
    for (const char* text : {"1970-01-01T00:00:00Z", "2024-02-29T23:59:59Z", "9999-12-31T23:59:59Z"}) {
        EXPECT_TRUE(core::isUtcTimestamp(text)) << text;
    }
    // These fail on shape or on the calendar. The one with a plus sign has the right length, so a
    // number parser that takes a sign would let it through; the one ending in a newline is one
    // character too long; April has no 31st, and there is no month 13 or 0.
    for (const char* text :
         {"", "2024-02-29T23:59:59", "2024-02-29t23:59:59Z", "2024-2-29T23:59:59Z", "2024-13-01T00:00:00Z",
          "2024-00-10T00:00:00Z", "2024-04-31T00:00:00Z", "2024-01-00T00:00:00Z", "2024-01-01T00:60:00Z",
          "+024-01-01T00:00:00Z", "2024-01-01T00:00:00Z\n", "12024-01-01T00:00:00Z"}) {
        EXPECT_FALSE(core::isUtcTimestamp(text)) << text;
    }
    // Ties the check to the writer: if utcTimestampNow changed its form without the check, times
    // the program has just written would be refused on resume.
    EXPECT_TRUE(core::isUtcTimestamp(core::utcTimestampNow()));
}

}  // namespace
}  // namespace ovl::capture
