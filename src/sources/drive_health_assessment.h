// The cautious verdict on a drive's before/after health snapshots. Only standardised signals
// are interpreted (the ATA predicted-failure flag, the NVMe critical-warning bits and the NVMe
// media and data integrity error counter), never vendor-specific SMART values or thresholds.
#pragma once

#include <optional>

#include "sources/drive_health_evidence.h"

namespace ovl::sources {

DriveHealthAssessment describeHealthComparison(const std::optional<HealthSnapshot>& before,
                                               const std::optional<HealthSnapshot>& after);

// describeHealthComparison of the evidence's snapshots, with the flash retention note of the
// drive (and its reported endurance use) appended for flash media.
DriveHealthAssessment summarizeDriveHealth(const DriveHealthEvidence& evidence);

}  // namespace ovl::sources
