/*
 * Checks what initializeCaptureJournal records at the start of a capture: the options given,
 * defaults for those left unset, and facts about the source. One options object serves three calls
 * in turn, an image with a map, the same image with explicit compression settings and no map, and
 * a drive, so each call inherits whatever was not changed or cleared before it.
 */
#include "capture/journal/capture_journal_start.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "capture/encode/zstd_encoder.h"
#include "capture/journal/journal_validation.h"
#include "test_support/temp_dir.h"

namespace ovl::test {
// From capture_source_identity_test.cpp.
const sources::DriveInfo& imageSourceFor(const std::filesystem::path& file);
const sources::DriveInfo& driveSourceFor(std::int32_t number, const std::filesystem::path& device, std::uint64_t size);
}  // namespace ovl::test

namespace ovl::capture {
namespace {
namespace fs = std::filesystem;

TEST(InitializeCaptureJournal, RecordsTheOptionsThatShapeTheArchive) {
    test::TempDir tmp;
    const fs::path file = tmp.path() / "disk.img";
    // The unnamed stream is destroyed at the end of this statement, so the bytes are written and
    // the file closed before the source is described.
    std::ofstream(file, std::ios::binary) << std::string(4096, 'd');
    const sources::DriveInfo& image = test::imageSourceFor(file);
    ArchiveOptions o;
    o.source_image = file;
    // The maps folder is not created: the start needs only the path, and records its last part.
    o.source_map = tmp.path() / "maps" / "disk.map";
    o.label = "Label";
    o.notes = "Notes";
    o.provenance.owner = "Ann";
    o.provenance.contents_summary = "photos";
    o.frame_span_bytes = 64 << 20;
    o.rescue_mode = RescueMode::Thorough;
    o.consistency_mode = sources::ConsistencyMode::Live;
    o.signer_fingerprint = "ab";
    o.max_consecutive_block_failures = 3;
    const CaptureJournal j = initializeCaptureJournal(o, image);
    // A UUID in text form has 32 hex digits and 4 hyphens.
    EXPECT_EQ(j.archive_id.size(), 36u);
    EXPECT_EQ(j.created_utc, j.updated_utc);
    EXPECT_FALSE(j.machine.empty());
    EXPECT_EQ(j.state, CaptureState::Initializing);
    EXPECT_EQ(j.state_detail, "capture initialized");
    EXPECT_EQ(j.source.bus_type, "ImageFile");
    EXPECT_FALSE(j.source.first_sample_sha256.empty());
    EXPECT_EQ(j.options.compression, "zstd");
    EXPECT_EQ(j.options.image_base_name, "image.img.zst");
    // Level, workers, long matching and chunk size were not set above, so these are the defaults.
    // The worker count depends on the machine and is compared with the function that chooses it.
    EXPECT_EQ(j.options.compression_level, 12);
    EXPECT_EQ(j.options.compression_workers, defaultCompressionWorkers());
    EXPECT_TRUE(j.options.compression_long_distance);  // auto is recorded as on
    EXPECT_EQ(j.options.chunk_size, 4ull << 30);
    EXPECT_EQ(j.options.frame_span_bytes, 64u << 20);
    EXPECT_EQ(j.options.rescue_mode, "thorough");
    EXPECT_EQ(j.options.consistency_mode, "live");
    EXPECT_EQ(j.options.max_consecutive_block_failures, 3u);
    EXPECT_EQ(j.options.signer_fingerprint, "ab");
    EXPECT_EQ(j.options.label, "Label");
    EXPECT_EQ(j.options.notes, "Notes");
    EXPECT_EQ(j.options.provenance.owner, "Ann");
    EXPECT_EQ(j.options.provenance.contents_summary, "photos");
    // The path is recorded as absolute, so it names the same file from any working directory, and
    // it must agree with the path in the source description.
    EXPECT_EQ(j.options.source_image, fs::absolute(file).string());
    EXPECT_EQ(j.options.source_image, j.source.device_path);
    EXPECT_EQ(j.options.source_image_format, "raw");
    EXPECT_EQ(j.options.source_map, "disk.map");
    EXPECT_EQ(j.rescue.mode, "thorough");
    EXPECT_EQ(j.consistency.requested_mode, "live");
    EXPECT_EQ(j.consistency.effective_mode, "pending");
    EXPECT_FALSE(j.transaction.active);
    // Matching fields are not enough: a fresh journal must also pass the validator as it stands.
    EXPECT_NO_THROW(validateCaptureJournal(j));

    // Explicit settings must replace the defaults checked above, 19 instead of 12 for the level.
    o.zstd_level = 19;
    o.zstd_threads = 3;
    o.zstd_long = LongMatchingMode::Off;
    o.source_map.clear();
    const CaptureJournal k = initializeCaptureJournal(o, image);
    EXPECT_EQ(k.options.compression_level, 19);
    EXPECT_EQ(k.options.compression_workers, 3);
    EXPECT_FALSE(k.options.compression_long_distance);
    EXPECT_EQ(k.options.source_map, "");
    // The same image still gets a new id with each call.
    EXPECT_NE(k.archive_id, j.archive_id);

    // A drive capture records no image fields.
    const sources::DriveInfo& drive = test::driveSourceFor(2, "/dev/nonexistent-ovl-drive", 1000);
    // The options still name the image from the calls above and would contradict a drive source.
    o.source_image.clear();
    const CaptureJournal d = initializeCaptureJournal(o, drive);
    EXPECT_EQ(d.source.drive_number, 2);
    EXPECT_EQ(d.options.source_image, "");
    EXPECT_EQ(d.options.source_image_format, "");
}

}  // namespace
}  // namespace ovl::capture
