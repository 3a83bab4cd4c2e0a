// The drive-health record an archive keeps beside its image: the drive's kind and bus, what it
// reported before and after the capture, and the verdict drawn from the two.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sources/drive_health_snapshot.h"
#include "sources/drive_info.h"

namespace ovl::sources {

// Codes: 0 "unavailable", 1 "partial", 2 "stable-observed", 3 "changed-uninterpreted",
// 4 "warning-observed", 5 "worsened".
struct DriveHealthAssessment {
    std::int32_t code = 0;
    std::string detail;
};

struct DriveHealthEvidence {
    std::int32_t schemaVersion = 1;
    MediaKind mediaKind = MediaKind::unknown;
    std::string bus;
    std::optional<HealthSnapshot> before;
    std::optional<HealthSnapshot> after;
    DriveHealthAssessment assessment;
};

// The word of an assessment code; codes outside 1 to 5 give "unavailable".
const char* assessmentCodeName(std::int32_t code);
// "available", "unsupported", "access-denied", "timed-out"; any other value gives "io-error".
const char* healthQueryStatusName(HealthQueryStatus status);

// The code or status a word names; nothing for any other word.
std::optional<std::int32_t> assessmentCodeOfWord(std::string_view word);
std::optional<HealthQueryStatus> healthQueryStatusOfWord(std::string_view word);

}  // namespace ovl::sources
