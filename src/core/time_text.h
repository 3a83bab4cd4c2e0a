// UTC time stamps in the one format the program writes: "%Y-%m-%dT%H:%M:%SZ".
#pragma once

#include <cstdint>
#include <string>

namespace ovl::core {

// The current time in whole seconds, for example "2024-05-01T09:30:00Z".
std::string utcTimestampNow();
// Seconds since 1970 in the same format.
std::string formatUtcTimestamp(std::int64_t secondsSinceEpoch);

}  // namespace ovl::core
