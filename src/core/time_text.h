// UTC time stamps in the one format the program writes: "%Y-%m-%dT%H:%M:%SZ".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ovl::core {

// The current time in whole seconds, for example "2024-05-01T09:30:00Z".
std::string utcTimestampNow();
// Seconds since 1970 in the same format.
std::string formatUtcTimestamp(std::int64_t secondsSinceEpoch);
// Whether the text is a time in that format: a four-digit year, a day that its month has, an
// hour, minute and second of a day (no leap second), and nothing else.
bool isUtcTimestamp(std::string_view text);

}  // namespace ovl::core
