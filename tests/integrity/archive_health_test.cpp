// The health verdict's pieces: the warnings of an archive that verified, in their order, the
// history detail that carries them, and the event fields a supervisor reads.
#include "integrity/archive_health.h"

#include <gtest/gtest.h>

#include "core/porcelain.h"

namespace ovl::integrity {
namespace {

// Each warning has its own condition, and those that apply keep a fixed order: state, skipped
// report, read errors, PAR2 sets. The "repairing" case meets all four; the last case shows that a
// gap in the middle does not disturb the order.
TEST(ArchiveHealth, WarningsFollowTheirConditionsInOrder) {
    struct Case {
        std::string state;
        bool skipped;
        bool readErrors;
        std::uint64_t par2Sets;
        std::vector<std::string> warnings;
    };
    const std::string notComplete = "archive status is not complete";
    const std::string partial = "files.sha256 is partial; see files.skipped.txt";
    const std::string zeroFilled = "source read errors were zero-filled";
    const std::string noPar2 = "no PAR2 recovery sets checked";
    // Only the exact text "complete" counts as complete: an empty state, a capital letter or a
    // trailing space each bring the warning.
    const std::vector<Case> cases = {
        {"complete", false, false, 2, {}},
        {"", false, false, 2, {notComplete}},
        {"Complete", false, false, 2, {notComplete}},
        {"complete ", false, false, 2, {notComplete}},
        {"repairing", true, true, 0, {notComplete, partial, zeroFilled, noPar2}},
        {"complete", false, true, 1, {zeroFilled}},
        {"complete", true, false, 0, {partial, noPar2}},
    };
    for (const Case& c : cases) {
        ArchiveHealthFacts facts;
        facts.state = c.state;
        facts.skippedReport = c.skipped;
        // One region is enough, since the warning depends on there being read errors and not on
        // their size.
        if (c.readErrors) facts.manifest.read_errors.push_back({4096, 512});
        VerifyResult result;
        result.par2_sets = c.par2Sets;
        EXPECT_EQ(archiveHealthWarnings(facts, result), c.warnings) << "state '" << c.state << "'";
    }
}

// The first argument chooses the wording for a full raw image check. Warnings are joined with "; "
// inside one pair of parentheses, which are left out when there are none.
TEST(ArchiveHealth, TheDetailSaysWhatWasVerifiedAndCarriesTheWarnings) {
    EXPECT_EQ(archiveHealthDetail(false, {}), "archive verified");
    EXPECT_EQ(archiveHealthDetail(true, {}), "archive and full raw image verified");
    EXPECT_EQ(archiveHealthDetail(false, {"one"}), "archive verified (one)");
    EXPECT_EQ(archiveHealthDetail(true, {"one", "two"}), "archive and full raw image verified (one; two)");
}

TEST(ArchiveHealth, EventFieldsAndLinesOfAnImportedImage) {
    ArchiveHealthFacts facts;
    // The quotes in the path show the difference between the two outputs: the status lines print
    // them as they are, the event escapes them.
    facts.archiveDir = "/srv/archives/a \"quoted\"";
    facts.archiveId = std::string(64, 'a');
    facts.manifest.tool = {"ostrandvale-cli", "2.1.1"};
    facts.manifest.source_drive.physical_drive_number = -1;
    facts.manifest.source_drive.source_kind = "image-file";
    facts.manifest.source_drive.size_bytes = 2000398934016;
    facts.manifest.source_image.path = "/images/old.img";
    facts.manifest.read_errors = {{0, 512}, {8192, 4096}};
    // The byte total is a field of its own, set here to agree with the two regions: 512 + 4096 =
    // 4608.
    facts.readErrorBytes = 4608;
    facts.filesIndex = true;
    facts.manifest.signature.scheme = "cms-detached";

    // With no state set, the status reads "missing" and the line for its time is left out.
    EXPECT_EQ(archiveHealthStatusLines(facts), "archive=/srv/archives/a \"quoted\"\nstatus=missing\n");
    facts.state = "complete";
    facts.stateUpdatedUtc = "2026-05-06T07:08:09Z";
    EXPECT_EQ(archiveHealthStatusLines(facts),
              "archive=/srv/archives/a \"quoted\"\nstatus=complete\nstatus_updated_utc=2026-05-06T07:08:09Z\n");
    // The size is given in binary units: 2000398934016 / 2^40 is about 1.819, shown as 1.82 TiB.
    // Empty values keep their keys, as in "bus= model=".
    EXPECT_EQ(archiveHealthIdentityLines(facts),
              "tool=ostrandvale-cli version=2.1.1\ncapture_utc=\nsource_drive=-1 size=1.82 TiB bus= model=\n"
              "source_kind=image-file source_image=/images/old.img\nraw_image_size=0 chunks=0\n"
              "read_errors=2 read_error_bytes=4608 affected_files=0\nfiles_index=present skipped_report=missing\n");
    // For a physical drive the source line disappears, although the image path is still set. The
    // event below keeps both fields whatever the kind.
    facts.manifest.source_drive.source_kind = "physical-drive";
    EXPECT_EQ(archiveHealthIdentityLines(facts).find("source_kind="), std::string::npos);

    std::string event;
    writeHealthEvent(facts, event);
    const std::string a64(64, 'a');
    // The text begins with a comma and has no braces, so it can only stand after an earlier field
    // of a JSON object. The signature counts as declared because a scheme is set; no signature is
    // checked here.
    EXPECT_EQ(event,
              ",\"cmd\":\"health\",\"archive\":\"/srv/archives/a \\\"quoted\\\"\",\"status\":\"complete\","
              "\"status_updated_utc\":\"2026-05-06T07:08:09Z\",\"tool\":\"ostrandvale-cli\",\"version\":\"2.1.1\","
              "\"capture_utc\":\"\",\"archive_id\":\"" +
                  a64 +
                  "\",\"capture_id\":\"\",\"provenance_owner\":\"\","
                  "\"provenance_computer\":\"\",\"provenance_in_use_from\":\"\",\"provenance_in_use_to\":\"\","
                  "\"provenance_why_archived\":\"\",\"provenance_contents_summary\":\"\",\"drive_number\":-1,"
                  "\"drive_model\":\"\",\"drive_bus\":\"\",\"source_kind\":\"physical-drive\",\"source_image\":\"/"
                  "images/old.img\","
                  "\"drive_size_bytes\":2000398934016,\"raw_image_size\":0,\"chunks\":0,\"read_errors\":2,"
                  "\"read_error_bytes\":4608,\"affected_files\":0,\"files_index\":true,\"skipped_report\":false,"
                  "\"consistency\":\"\",\"rescue_mode\":\"\",\"read_order\":\"\",\"priority_cached_bytes\":0,"
                  "\"priority_failed_bytes\":0,\"rescue_recovered_bytes\":0,\"source_health\":\"\",\"signature_"
                  "declared\":true");
}

}  // namespace
}  // namespace ovl::integrity
