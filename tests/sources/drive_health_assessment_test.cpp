/*
 * Checks how two health snapshots, taken before and after a capture, are turned into a code and a
 * sentence, and how a note on flash storage is added to it. Small builders make an ATA or an NVMe
 * snapshot, and changed() derives a variant from one. The first test runs pairs of snapshots
 * through describeHealthComparison; the second wraps them in evidence with a media kind and a bus
 * for summarizeDriveHealth. Either snapshot may be absent.
 */
#include "sources/drive_health_assessment.h"

#include <gtest/gtest.h>

#include <functional>

namespace ovl::sources {
namespace {

// The sentences are written out in full here, so a change of wording in the code under test shows
// up as a failure. They go with the codes 0 unavailable, 1 partial, 2 stable, 3 changed, 4 warning
// and 5 worsened.
const std::string unavailableNone = "No drive-health snapshots were recorded.";
const std::string unavailableOnly = "The only recorded snapshot contains no supported health observation.";
const std::string unavailableNeither = "Neither snapshot exposed ATA prediction data nor an NVMe health log.";
const std::string partialBefore = "Only the before-capture snapshot is available.";
const std::string partialAfter = "Only the after-capture snapshot is available.";
const std::string partialOneSide = "Health data was exposed for only one side of the capture.";
const std::string worsenedText =
    "A standardized failure/warning signal appeared, or the NVMe media and data integrity error counter increased "
    "during capture.";
const std::string warningText =
    "A standardized ATA predicted-failure flag or NVMe critical-warning bit was observed. Vendor-specific SMART "
    "thresholds were not inferred.";
const std::string changedText =
    "Raw health observations changed, but no unambiguous standardized worsening signal was detected. "
    "Vendor-specific SMART raw values were not interpreted.";
const std::string stableText =
    "The exposed raw health observations were unchanged. This is not a guarantee that the drive is healthy.";
const std::string flashNote =
    "Flash memory keeps its contents only while it is powered from time to time. A consumer SSD, memory card or USB "
    "stick left unplugged can lose data within one to three years, sooner if it was heavily used or stored "
    "somewhere warm. Read it this year rather than later.";

HealthSnapshot nothingExposed() { return HealthSnapshot{}; }

// Sets the first bytes of the page directly and does not decode them, because the comparison cases
// work on the raw page and the failure flag.
HealthSnapshot ataDrive(bool predictFailure = false) {
    HealthSnapshot s;
    s.ataQueryStatus = HealthQueryStatus::available;
    s.predictFailureKnown = true;
    s.predictFailure = predictFailure;
    s.ataSmartDataPresent = true;
    s.ataSmartData[0] = 0x10;
    s.ataSmartData[2] = 9;
    return s;
}

// Fills in raw log bytes first and decodes them last. Called the other way round,
// parseNvmeHealthLog would leave the decoded fields without the warning and the counters.
HealthSnapshot nvmeDrive(std::uint8_t criticalWarning = 0) {
    HealthSnapshot s;
    s.nvmeQueryStatus = HealthQueryStatus::available;
    s.nvmeHealthLogPresent = true;
    s.nvmeHealthLog[0] = criticalWarning;
    s.nvmeHealthLog[112] = 40;  // power cycles
    s.nvmeHealthLog[160] = 3;   // media and data integrity errors
    parseNvmeHealthLog(s);
    return s;
}

// Takes its snapshot by value, so the one passed in stays as it was. Decoding again after the edit
// keeps the decoded fields in step with the raw log, as a case that edits byte 160 needs.
HealthSnapshot changed(HealthSnapshot s, const std::function<void(HealthSnapshot&)>& change) {
    change(s);
    parseNvmeHealthLog(s);
    return s;
}

// Several rules can fit one pair, and the strongest has to win. A warning going from 0x01 to 0x03
// is both an existing warning (4) and a new bit (5), and 5 is expected. A warning that has been
// cleared still counts as 4, because it was seen once.
TEST(DescribeHealthComparison, AppliesTheFirstRuleThatHolds) {
    using Snap = std::optional<HealthSnapshot>;
    struct Case {
        const char* name;
        Snap before;
        Snap after;
        std::int32_t code;
        std::string detail;
    };
    const Case cases[] = {
        {"no snapshots", std::nullopt, std::nullopt, 0, unavailableNone},
        {"only before, nothing exposed", nothingExposed(), std::nullopt, 0, unavailableOnly},
        {"only after, nothing exposed", std::nullopt, nothingExposed(), 0, unavailableOnly},
        {"only before, exposed", ataDrive(), std::nullopt, 1, partialBefore},
        {"only after, exposed", std::nullopt, nvmeDrive(), 1, partialAfter},
        {"only a predict flag counts as exposed",
         changed(nothingExposed(), [](auto& s) { s.predictFailureKnown = true; }), std::nullopt, 1, partialBefore},
        {"both, neither exposes", nothingExposed(), nothingExposed(), 0, unavailableNeither},
        {"both, only before exposes", ataDrive(), nothingExposed(), 1, partialOneSide},
        {"both, only after exposes", nothingExposed(), nvmeDrive(), 1, partialOneSide},
        {"ATA flag turns on", ataDrive(false), ataDrive(true), 5, worsenedText},
        {"ATA flag already on", ataDrive(true), ataDrive(true), 4, warningText},
        {"ATA flag turns off", ataDrive(true), ataDrive(false), 4, warningText},
        {"NVMe warning bit appears", nvmeDrive(0x01), nvmeDrive(0x03), 5, worsenedText},
        {"NVMe warning bit kept", nvmeDrive(0x04), nvmeDrive(0x04), 4, warningText},
        {"NVMe warning bit cleared", nvmeDrive(0x04), nvmeDrive(0x00), 4, warningText},
        {"NVMe media errors rise in the low byte", nvmeDrive(),
         changed(nvmeDrive(), [](auto& s) { s.nvmeHealthLog[160] = 4; }), 5, worsenedText},
        {"NVMe media errors rise in the top byte", nvmeDrive(),
         changed(nvmeDrive(),
                 [](auto& s) {
                     // The error counter is a 16-byte little-endian number in bytes 160 to 175.
                     // The low byte falls from 3 to 0 while the top byte rises from 0 to 1, so the
                     // value goes from 3 to 2^120. A comparison that started at the low byte would
                     // call this a fall.
                     s.nvmeHealthLog[160] = 0;
                     s.nvmeHealthLog[175] = 1;
                 }),
         5, worsenedText},
        {"NVMe media errors fall", nvmeDrive(), changed(nvmeDrive(), [](auto& s) { s.nvmeHealthLog[160] = 2; }), 3,
         changedText},
        {"one more power cycle", nvmeDrive(), changed(nvmeDrive(), [](auto& s) { s.nvmeHealthLog[112] = 41; }), 3,
         changedText},
        {"temperature changed", nvmeDrive(), changed(nvmeDrive(), [](auto& s) { s.nvmeHealthLog[1] = 44; }), 3,
         changedText},
        {"a SMART page byte changed", ataDrive(), changed(ataDrive(), [](auto& s) { s.ataSmartData[511] = 1; }), 3,
         changedText},
        {"the page disappeared", ataDrive(), changed(ataDrive(), [](auto& s) { s.ataSmartDataPresent = false; }), 3,
         changedText},
        {"ATA before, NVMe after", ataDrive(), nvmeDrive(), 3, changedText},
        {"identical ATA", ataDrive(), ataDrive(), 2, stableText},
        {"identical NVMe", nvmeDrive(), nvmeDrive(), 2, stableText},
        {"a stale page behind a cleared flag is not compared",
         changed(nothingExposed(),
                 [](auto& s) {
                     // The page bytes differ, 1 here and 2 on the other side, but neither snapshot
                     // says that its page is present. Only the matching failure flags count, so
                     // the result is stable.
                     s.predictFailureKnown = true;
                     s.ataSmartData[0] = 1;
                 }),
         changed(nothingExposed(),
                 [](auto& s) {
                     s.predictFailureKnown = true;
                     s.ataSmartData[0] = 2;
                 }),
         2, stableText},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto a = describeHealthComparison(c.before, c.after);
        EXPECT_EQ(a.code, c.code);
        EXPECT_EQ(a.detail, c.detail);
    }
}

// The note depends on the media kind or the bus: solid state gets it on SATA, and an unknown kind
// gets it on SD or NVMe but not on USB. The bus has to match in case, so "nvme" does not count.
TEST(SummarizeDriveHealth, AppendsTheFlashNoteForFlashMedia) {
    struct Case {
        const char* name;
        MediaKind kind;
        std::string bus;
        std::optional<HealthSnapshot> before;
        std::optional<HealthSnapshot> after;
        std::string detail;
    };
    auto worn = nvmeDrive();
    // Byte 5 is the percentage of rated endurance used, and it may pass 100. At 120 the text says
    // "all of its rated write endurance" instead of a figure. The figure is taken from the before
    // snapshot, so a worn drive seen only afterwards gets no such sentence.
    worn.nvmeHealthLog[5] = 120;
    parseNvmeHealthLog(worn);
    const Case cases[] = {
        {"rotational SATA", MediaKind::rotational, "SATA", ataDrive(), ataDrive(), stableText},
        {"unknown kind on USB", MediaKind::unknown, "USB", std::nullopt, std::nullopt, unavailableNone},
        {"SATA SSD", MediaKind::solidState, "SATA", ataDrive(), ataDrive(), stableText + " " + flashNote},
        {"SD card", MediaKind::unknown, "SD", std::nullopt, std::nullopt, unavailableNone + " " + flashNote},
        {"NVMe with its endurance used", MediaKind::solidState, "NVMe", nvmeDrive(), nvmeDrive(),
         stableText + " " + flashNote + " This drive reports 0% of its rated write endurance used."},
        {"NVMe worn out", MediaKind::unknown, "NVMe", worn, std::nullopt,
         partialBefore + " " + flashNote +
             " This drive reports all of its rated write endurance used, so its retention is at its shortest."},
        {"percentage only from before", MediaKind::solidState, "NVMe", std::nullopt, worn,
         partialAfter + " " + flashNote},
        {"bus compared exactly", MediaKind::rotational, "nvme", std::nullopt, std::nullopt, unavailableNone},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DriveHealthEvidence evidence;
        evidence.mediaKind = c.kind;
        evidence.bus = c.bus;
        evidence.before = c.before;
        evidence.after = c.after;
        // A leftover result that must not show through: the summary is worked out from the
        // snapshots each time.
        evidence.assessment = {5, "stale"};
        const auto a = summarizeDriveHealth(evidence);
        EXPECT_EQ(a.detail, c.detail);
    }
}

}  // namespace
}  // namespace ovl::sources
