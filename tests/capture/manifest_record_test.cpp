/*
 * Builds a manifest from a journal, the outcome of an imaging run and optional health evidence,
 * then checks which input each field comes from. The first call fills every optional input; the
 * second leaves out health and signer and uses an image source, to show which sections then stay
 * empty.
 */
#include "capture/manifest_record.h"

#include <gtest/gtest.h>

#include "test_support/journal_fixture.h"

namespace ovl::capture {
namespace {

TEST(ManifestRecord, TakesTheJournalTheOutcomeAndTheHealthFile) {
    CaptureJournal journal = test::sampleDriveJournal();
    journal.options.skip_par2 = true;
    journal.options.par2_redundancy_percent = 30;
    // The values follow the order of the [rescue] keys in the journal text: 3 passes, 4096 bytes
    // unreadable at first, 3584 recovered, 512 lost and 2 timeouts. The sum 3584 + 512 matches the
    // 4096.
    journal.rescue = {"gentle", 3, 0, 4096, 3584, 512, 2, "", 0, 0, "sector-retry", ""};
    ImagingOutcome outcome;
    outcome.raw_image_sha256 = std::string(64, 'f');
    sources::SourceVolume a;
    a.volume = "/dev/sdc1";
    a.mountPaths = {"/mnt/a", "/mnt/b"};
    a.locked = a.dismounted = true;
    sources::SourceVolume b;
    b.volume = "/dev/sdc2";
    b.locked = true;
    sources::SourceVolume c;
    c.volume = "/dev/sdc3";
    c.detail = "busy";
    outcome.guard.volumes = {a, b, c};
    sources::DriveHealthEvidence health;
    health.assessment.code = 2;

    const archive::ArchiveManifest m = buildManifestRecord(
        journal, outcome, std::string(64, 'e'), health, "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01");
    EXPECT_EQ(m.tool.name, "ostrandvale-cli");
    EXPECT_EQ(m.capture.archive_id, journal.archive_id);
    EXPECT_EQ(m.capture.label, journal.options.label);
    EXPECT_EQ(m.source_drive.physical_drive_number, 2);
    EXPECT_EQ(m.source_drive.source_kind, "physical-drive");
    // The size comes from the journal's committed count, while the digest of the raw image comes
    // from the outcome.
    EXPECT_EQ(m.integrity.raw_image_size, journal.raw_committed);
    EXPECT_EQ(m.integrity.raw_image_sha256, outcome.raw_image_sha256);
    EXPECT_EQ(m.chunks, journal.chunks);
    EXPECT_EQ(m.par2.redundancy_percent, 30);
    // Skipping PAR2 is recorded as false, not as an unset value, and the requested 30 percent is
    // kept beside it.
    EXPECT_EQ(m.par2.generated, std::optional<bool>(false));
    // Only the offset and length of a read error are carried over; its attempts and error text
    // stay in the journal.
    EXPECT_EQ(m.read_errors, (std::vector<sources::BadRegion>{{4096, 512}}));
    // The two guard flags become one word, and mount paths are joined with a semicolon and a
    // space.
    EXPECT_EQ(m.capture_consistency.volumes,
              (std::vector<archive::ManifestVolumeRecord>{{"/dev/sdc1", "/mnt/a; /mnt/b", "locked-and-dismounted", ""},
                                                          {"/dev/sdc2", "", "locked", ""},
                                                          {"/dev/sdc3", "", "not-guarded", "busy"}}));
    EXPECT_EQ(m.capture_consistency.snapshots, journal.snapshots);
    EXPECT_EQ(m.rescue, (archive::ManifestRescue{"gentle", "", 0, 0, 3, 3584, 512, 2}));
    EXPECT_EQ(m.source_health,
              (archive::ManifestSourceHealth{"drive-health.toml", std::string(64, 'e'), "stable-observed"}));
    EXPECT_EQ(m.signature.scheme, "cms-detached-v1");
    EXPECT_EQ(m.signature.file, "manifest.toml.p7s");
    // The colons are removed and the letters lowered, which leaves 40 hex digits.
    EXPECT_EQ(m.signature.signer_fingerprint, "abcdef0123456789abcdef0123456789abcdef01");

    const archive::ArchiveManifest plain =
        buildManifestRecord(test::sampleImageJournal(), outcome, "", std::nullopt, "");
    EXPECT_EQ(plain.source_drive.source_kind, "image-file");
    EXPECT_EQ(plain.source_image.path, "/images/disk.vhd");
    EXPECT_EQ(plain.source_image.container_format, "vhd");
    // Without evidence or a fingerprint, no health file or signature scheme is named.
    EXPECT_TRUE(plain.source_health.file.empty());
    EXPECT_TRUE(plain.signature.scheme.empty());
}

}  // namespace
}  // namespace ovl::capture
