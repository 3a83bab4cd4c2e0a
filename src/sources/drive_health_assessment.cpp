/*
 * Turns the health snapshots taken before and after a capture into one verdict code and a sentence
 * of detail. describeHealthComparison first settles how much evidence exists, then tries the
 * verdicts from most to least serious, so the first match wins. The predicates it calls read the
 * snapshots without changing them. summarizeDriveHealth runs that comparison and may lengthen the
 * detail with a flash note, leaving the code as it was.
 */
#include "sources/drive_health_assessment.h"

#include "sources/drive_notes.h"

namespace ovl::sources {
namespace {

constexpr std::int32_t unavailable = 0;
constexpr std::int32_t partial = 1;
constexpr std::int32_t stableObserved = 2;
constexpr std::int32_t changedUninterpreted = 3;
constexpr std::int32_t warningObserved = 4;
constexpr std::int32_t worsened = 5;

// A snapshot can exist and still hold nothing to compare, for instance when both queries failed,
// so a filled optional alone is not evidence.
bool exposesData(const HealthSnapshot& s) {
    return s.ataSmartDataPresent || s.nvmeHealthLogPresent || s.predictFailureKnown;
}

// Both counters as unsigned 128-bit little-endian numbers.
bool counterGreater(const NvmeCounter& a, const NvmeCounter& b) {
    // The last byte is the most significant, so the first difference met from the end decides.
    // With a = {0, 1, 0...} (256) and b = {255, 0, 0...} (255), index 1 decides and a is greater,
    // although its byte 0 is smaller.
    for (std::size_t i = a.size(); i-- > 0;) {
        if (a[i] != b[i]) return a[i] > b[i];
    }
    return false;
}

bool worsenedDuringCapture(const HealthSnapshot& before, const HealthSnapshot& after) {
    // An unknown earlier answer proves no change, so a predicted failure first seen afterwards
    // falls through to warningSignal.
    if (before.predictFailureKnown && after.predictFailureKnown && !before.predictFailure && after.predictFailure) {
        return true;
    }
    if (before.nvmeHealthLogPresent && after.nvmeHealthLogPresent) {
        // Keeps the bits that are set afterwards but were clear before: 0x01 to 0x05 gives 0x04
        // and counts as worse, while 0x05 to 0x01 gives 0 and is left for warningSignal.
        if ((after.nvmeCriticalWarning & ~before.nvmeCriticalWarning) != 0) return true;
        if (counterGreater(after.nvmeMediaDataErrors, before.nvmeMediaDataErrors)) return true;
    }
    return false;
}

bool warningSignal(const HealthSnapshot& s) {
    return (s.predictFailureKnown && s.predictFailure) || (s.nvmeHealthLogPresent && s.nvmeCriticalWarning != 0);
}

bool observationsDiffer(const HealthSnapshot& before, const HealthSnapshot& after) {
    if (before.predictFailureKnown != after.predictFailureKnown || before.predictFailure != after.predictFailure ||
        before.ataSmartDataPresent != after.ataSmartDataPresent ||
        before.nvmeHealthLogPresent != after.nvmeHealthLogPresent) {
        return true;
    }
    // The presence flags are equal from here on, so testing one side is enough to know both hold
    // the data.
    if (before.ataSmartDataPresent && before.ataSmartData != after.ataSmartData) return true;
    return before.nvmeHealthLogPresent && before.nvmeHealthLog != after.nvmeHealthLog;
}

}  // namespace

DriveHealthAssessment describeHealthComparison(const std::optional<HealthSnapshot>& before,
                                               const std::optional<HealthSnapshot>& after) {
    if (!before && !after) return {unavailable, "No drive-health snapshots were recorded."};
    if (!before || !after) {
        // Exactly one side is set here, so the dereference is valid.
        if (!exposesData(before ? *before : *after)) {
            return {unavailable, "The only recorded snapshot contains no supported health observation."};
        }
        return {partial, before ? "Only the before-capture snapshot is available."
                                : "Only the after-capture snapshot is available."};
    }
    const bool beforeExposes = exposesData(*before);
    const bool afterExposes = exposesData(*after);
    if (!beforeExposes && !afterExposes) {
        return {unavailable, "Neither snapshot exposed ATA prediction data nor an NVMe health log."};
    }
    if (beforeExposes != afterExposes) return {partial, "Health data was exposed for only one side of the capture."};
    if (worsenedDuringCapture(*before, *after)) {
        return {worsened,
                "A standardized failure/warning signal appeared, or the NVMe media and data integrity error counter "
                "increased during capture."};
    }
    // One side is enough: a warning that was already there, or that cleared during capture, is
    // still reported.
    if (warningSignal(*before) || warningSignal(*after)) {
        return {warningObserved,
                "A standardized ATA predicted-failure flag or NVMe critical-warning bit was observed. "
                "Vendor-specific SMART thresholds were not inferred."};
    }
    if (observationsDiffer(*before, *after)) {
        return {changedUninterpreted,
                "Raw health observations changed, but no unambiguous standardized worsening signal was detected. "
                "Vendor-specific SMART raw values were not interpreted."};
    }
    return {stableObserved,
            "The exposed raw health observations were unchanged. This is not a guarantee that the drive is healthy."};
}

DriveHealthAssessment summarizeDriveHealth(const DriveHealthEvidence& evidence) {
    DriveHealthAssessment assessment = describeHealthComparison(evidence.before, evidence.after);
    std::optional<std::uint32_t> enduranceUsed;
    // Without an NVMe log in the before snapshot the endurance stays empty, which is distinct from
    // a reported 0 percent.
    if (evidence.before && evidence.before->nvmeHealthLogPresent) enduranceUsed = evidence.before->nvmePercentageUsed;
    const std::string note =
        flashRetentionNote(isFlashMedia(static_cast<std::int32_t>(evidence.mediaKind), evidence.bus), enduranceUsed);
    if (!note.empty()) assessment.detail += " " + note;
    return assessment;
}

}  // namespace ovl::sources
