// UDF timestamps (12 bytes: type and zone, year, month, day, hour, minute, second) as Unix time.
#pragma once

#include <cstdint>

namespace ovl::fs::udf {

// Seconds since 1970-01-01 UTC, or 0 for a timestamp of unknown type or with a field out of range.
std::int64_t udfTimestampToUnix(const std::uint8_t* timestamp);

}  // namespace ovl::fs::udf
