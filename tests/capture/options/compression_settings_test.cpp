/*
 * Checks how compression choices left open in the options become concrete journal settings, and
 * how these settings appear in the journal and manifest text. Helpers cut the compression lines
 * out of rendered text and build the expected ones. One test runs the resolver alone, one starts a
 * new journal from options, and one parses a stored journal, renders it again and resolves the
 * options rebuilt from it. Text is compared byte for byte, so the order of lines and their spacing
 * count too.
 */
#include "capture/options/compression_settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>

#include "archive/manifest_writer.h"
#include "capture/encode/zstd_encoder.h"
#include "capture/journal/capture_journal_start.h"
#include "capture/journal/journal_reader.h"
#include "capture/journal/journal_writer.h"
#include "capture/manifest_record.h"
#include "capture/resume_archive.h"
#include "sources/capture_source.h"
#include "test_support/temp_dir.h"

namespace ovl::capture {
namespace {
namespace fs = std::filesystem;

constexpr std::uint64_t MiB = 1ull << 20;

// The lines of `text` from the one that starts with `first` to the one that starts with `last`.
std::string linesBetween(const std::string& text, std::string_view first, std::string_view last) {
    // The added newline makes both searches match only at the start of a line, so the block cannot
    // begin on the very first line of the text. The second search starts at from, which passes
    // over an earlier line that begins like last. If first is absent, from is npos and the second
    // search fails as well.
    const std::size_t from = text.find("\n" + std::string(first));
    const std::size_t to = text.find("\n" + std::string(last), from);
    // The marker text equals no expected block, so the caller's comparison fails and prints it.
    if (from == std::string::npos || to == std::string::npos) return "(not found)";
    // from is the newline before the block, so the block starts at from + 1, and the length takes
    // in the newline that closes the last line. For "x\na\nb\n" with first "a" and last "b", from
    // is 1, to is 3 and the closing newline is at 5, so substr(2, 4) gives "a\nb\n".
    return text.substr(from + 1, text.find('\n', to + 1) - from);
}

std::string journalCompression(const CaptureJournal& journal) {
    return linesBetween(renderCaptureJournal(journal), "compression = ", "image_base_name = ");
}

std::string manifestFormat(const CaptureJournal& journal) {
    return linesBetween(archive::renderManifest(buildManifestRecord(journal, {}, "", std::nullopt, "")), "[format]",
                        "image_base_name = ");
}

// image_base_name is part of the result because linesBetween includes the line it stops at. The
// numbers are passed as text, exactly as they are to appear in the file.
std::string compressionLines(const std::string& level, const std::string& workers, const std::string& longDistance,
                             const std::string& span, const std::string& chunk) {
    return "compression = \"zstd\"\ncompression_level = " + level + "\ncompression_workers = " + workers +
           "\ncompression_long_distance = " + longDistance + "\nframe_span_bytes = " + span +
           "\nchunk_size = " + chunk + "\nimage_base_name = \"image.img.zst\"\n";
}

// The manifest carries the same lines as the journal after its own heading and schema line, so
// both expectations can be built from one compressionLines result.
std::string formatLines(const std::string& compression) {
    return "[format]\nschema = \"ostrandvale-manifest-v1\"\n" + compression;
}

// A level or thread count of 0 and the mode Auto leave the choice to the program: they resolve to
// 12, to defaultCompressionWorkers() and to true. Anything else passes through as given, so {3, 2,
// Off} yields 3, 2 and false. Each field is resolved by itself, as {1, 64, Auto} shows.
TEST(CompressionSettings, ResolveOnlyWhatTheOptionsLeaveToTheProgram) {
    struct Case {
        std::int32_t level;
        std::int32_t threads;
        LongMatchingMode mode;
        std::int32_t wantLevel;
        std::int32_t wantWorkers;
        bool wantLong;
    } cases[] = {
        {0, 0, LongMatchingMode::Auto, 12, defaultCompressionWorkers(), true},
        {19, 1, LongMatchingMode::On, 19, 1, true},
        {3, 2, LongMatchingMode::Off, 3, 2, false},
        {1, 64, LongMatchingMode::Auto, 1, 64, true},
    };
    for (const Case& c : cases) {
        ArchiveOptions options;
        options.zstd_level = c.level;
        options.zstd_threads = c.threads;
        options.zstd_long = c.mode;
        CaptureJournalOptions journal;
        resolveCompressionSettings(options, journal);
        EXPECT_EQ(journal.compression_level, c.wantLevel) << c.level;
        EXPECT_EQ(journal.compression_workers, c.wantWorkers) << c.threads;
        EXPECT_EQ(journal.compression_long_distance, c.wantLong);
    }
    // A journal record that names no level holds the one a capture without --zstd-level uses; a
    // manifest record holds the manifest's own default, which a manifest naming no level reads as.
    EXPECT_EQ(CaptureJournalOptions{}.compression_level, archive::kDefaultCompressionLevel);
    // The literal is pinned as well, because comparing the two defaults only with each other would
    // still pass if both moved together.
    EXPECT_EQ(archive::kDefaultCompressionLevel, 12);
    EXPECT_EQ(archive::ManifestFormat{}.compression_level, 19);
}

// The journal of a new capture and the manifest built from it carry the compression settings in
// the bytes the program wrote for the same options before they were resolved in one place.
TEST(CompressionSettings, TheJournalAndTheManifestRecordThemAsBefore) {
    test::TempDir dir;
    const fs::path image = dir.path() / "disk.img";
    // The temporary stream is destroyed at the end of the statement, so the 4096 bytes are flushed
    // and the file closed before the source is selected from it.
    std::ofstream(image, std::ios::binary) << std::string(4096, 'd');
    const sources::DriveInfo source = sources::selectImageFileSource(image);
    // Asked of the program instead of written as a number, so the expected text follows whatever
    // default applies where the test runs.
    const std::string workers = std::to_string(defaultCompressionWorkers());
    struct Case {
        const char* name;
        // A plain function pointer is enough, since the lambdas capture nothing.
        void (*choose)(ArchiveOptions&);
        std::string lines;
    } cases[] = {
        {"defaults", [](ArchiveOptions&) {}, compressionLines("12", workers, "true", "268435456", "4294967296")},
        {"level 0 and long matching on",
         [](ArchiveOptions& o) {
             // An explicit 0 gives the same record as leaving the level untouched, namely 12.
             o.zstd_level = 0;
             o.zstd_long = LongMatchingMode::On;
         },
         compressionLines("12", workers, "true", "268435456", "4294967296")},
        {"explicit",
         [](ArchiveOptions& o) {
             o.zstd_level = 3;
             o.zstd_threads = 2;
             o.zstd_long = LongMatchingMode::Off;
             o.frame_span_bytes = MiB;
             // 1024 MiB is the 1073741824 in the expected text. MiB is a 64-bit constant, so the
             // product is computed in 64 bits.
             o.chunk_size = 1024 * MiB;
         },
         compressionLines("3", "2", "false", "1048576", "1073741824")},
        {"one frame per part",
         [](ArchiveOptions& o) {
             o.zstd_level = 19;
             o.zstd_threads = 1;
             // Unlike a level or thread count of 0, a span of 0 is a real setting: it is recorded
             // as 0 and not replaced by the default 268435456.
             o.frame_span_bytes = 0;
         },
         compressionLines("19", "1", "true", "0", "4294967296")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh options for each case keep the choices of one from leaking into the next; what
        // choose leaves alone stays at its default.
        ArchiveOptions options;
        options.source_image = image;
        c.choose(options);
        const CaptureJournal journal = initializeCaptureJournal(options, source);
        EXPECT_EQ(journalCompression(journal), c.lines);
        EXPECT_EQ(manifestFormat(journal), formatLines(c.lines));
    }
}

// The journal of an interrupted capture with the default options, as the program wrote it before
// the settings were resolved in one place.
const char* const kJournalWrittenBefore =
    R"journal(# Ostrandvale resumable capture journal
# Unknown fields are rejected so resume never guesses.

schema_version = 1
archive_id = "66dc2128-7b25-401b-8314-942535b8a6e4"
created_utc = "2026-12-14T16:30:05Z"
updated_utc = "2026-12-14T16:30:12Z"
machine = "vm"
state = "failed"
state_detail = "cancelled by user during paused capture"
raw_committed = 16777216

[source]
drive_number = -1
device_path = "/tmp/oldj/disk.img"
model = "disk.img"
serial = ""
bus_type = "ImageFile"
size_bytes = 104857600
sector_size = 512
first_sample_sha256 = "ee72dcf728af0d5d0de0375f0eb87c64b749ad820b272d003ab95bd09d55bcd0"
last_sample_sha256 = "f4fea4382196212b5151c7e6b11fffe0bc05b4c2302286e033a9db12a7907969"

[options]
compression = "zstd"
compression_level = 12
compression_workers = 7
compression_long_distance = true
frame_span_bytes = 268435456
chunk_size = 4294967296
image_base_name = "image.img.zst"
par2_redundancy_percent = 100
skip_par2 = false
skip_verify = true
allow_system_drive = false
skip_drive_health = false
signer_fingerprint = ""
rescue_mode = "none"
allocation_priority = false
max_consecutive_block_failures = 8
snapshot_unlocked_bitlocker = false
consistency_mode = "strict"
source_image = "/tmp/oldj/disk.img"
source_image_format = "raw"
source_map = ""
label = "Old \"Family\" PC"
notes = "tab\there"
provenance_owner = "Ann"
provenance_computer = ""
provenance_in_use_from = ""
provenance_in_use_to = ""
provenance_why_archived = ""
provenance_contents_summary = ""

[rescue]
mode = "none"
completed_passes = 0
read_attempts = 0
bytes_initially_unreadable = 0
bytes_recovered = 0
bytes_unrecoverable = 0
timeouts = 0
read_order = ""
priority_cached_bytes = 0
priority_failed_bytes = 0
last_pass = ""
detail = ""

[consistency]
requested_mode = "strict"
effective_mode = "image-file"
volumes_discovered = 0
volumes_locked = 0
volumes_dismounted = 0
fully_consistent = true
degraded = false
detail = ""

[transaction]
active = true
sequence = 2
raw_offset = 16777216
intended_raw_bytes = 88080384
partial_filename = "image.img.zst.part0002.partial"
final_filename = "image.img.zst.part0002"

[[chunks]]
filename = "image.img.zst.part0001"
compressed_size = 295523
raw_covered = 16777216
sha256 = "c07d5717a49148f636ecfb4bac6c92434b828291cac3419fedcbcc4470a79f60"

)journal";

// It reads back and renders to the same bytes, and so does the same journal with the lines that
// --zstd-level 3 --zstd-threads 2 --zstd-long off --frame-span-mib 4 --chunk-size-gib 1 gave; a
// resume takes the settings from each unchanged, and its manifest records them as the manifests
// of those captures did.
TEST(CompressionSettings, AJournalWrittenBeforeIsReadAndResumedWithItsSettings) {
    const std::string written = kJournalWrittenBefore;
    const std::string defaults = compressionLines("12", "7", "true", "268435456", "4294967296");
    const std::string chosen = compressionLines("3", "2", "false", "4194304", "1073741824");
    // Asserted first because replace throws std::out_of_range when find has returned npos.
    ASSERT_NE(written.find(defaults), std::string::npos);
    std::string other = written;
    other.replace(other.find(defaults), defaults.size(), chosen);
    // In each pair, text is the whole journal to parse and lines is the compression block expected
    // in its manifest.
    for (const auto& [text, lines] : {std::pair{written, defaults}, std::pair{other, chosen}}) {
        SCOPED_TRACE(lines);
        const CaptureJournal journal = parseCaptureJournal(text);
        // The equality covers the timestamps too, so rendering must not put in the current time.
        EXPECT_EQ(renderCaptureJournal(journal), text);
        EXPECT_EQ(manifestFormat(journal), formatLines(lines));

        // The options a resume rebuilds resolve to the journal's own settings again.
        CaptureJournalOptions again = journal.options;
        resolveCompressionSettings(optionsFromJournal(journal), again);
        EXPECT_EQ(again, journal.options);
    }
}

}  // namespace
}  // namespace ovl::capture
