// The limits of the capture's numeric options, in one place: the archive command's parser and
// range checks apply them to what the user types, and a resume applies them to what the journal
// recorded, so that a journal can never carry a value the command line would have refused. The
// chunk size and frame span are the archive's own (archive/format_limits.h): its manifest records
// them too.
#pragma once

#include <cstdint>

namespace ovl::capture {

// The range of a level or worker count that a capture may compress with: what its options accept,
// and so all that its journal may record.
inline constexpr std::int32_t kMinCompressionLevel = 1;
inline constexpr std::int32_t kMaxCompressionLevel = 22;
inline constexpr std::int32_t kMaxCompressionWorkers = 64;

// --par2-redundancy, in percent.
inline constexpr std::int32_t kMinPar2RedundancyPercent = 1;
inline constexpr std::int32_t kMaxPar2RedundancyPercent = 100;

constexpr bool par2RedundancyInRange(std::int32_t percent) {
    return percent >= kMinPar2RedundancyPercent && percent <= kMaxPar2RedundancyPercent;
}

// --max-consecutive-failures: a signed 32-bit count that may not be negative. The journal keeps it
// unsigned, so it may hold no more than this either: a larger value would turn negative where it
// is used again.
inline constexpr std::uint32_t kMaxConsecutiveFailures = 2147483647u;

}  // namespace ovl::capture
