/*
 * Turns a UDF timestamp into Unix seconds by counting days in 400-year eras, then adding the time
 * of day and removing the zone offset.
 */
#include "fs/udf/udf_timestamp.h"

#include "core/byte_order.h"

namespace ovl::fs::udf {
namespace {

constexpr int kNoTimeZone = -2047;

// Days from 1970-01-01 in the proleptic Gregorian calendar; the day is not checked against the
// month's length, so 31 February counts on into March.
std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day) {
    // Years are counted from March, which puts the leap day last: 1 January 1970 becomes day 306
    // of year 1969, era 4 and day 135080 of it, and 4 * 146097 + 135080 - 719468 gives 0.
    year -= month <= 2 ? 1 : 0;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const auto yearOfEra = static_cast<unsigned>(year - era * 400);
    const unsigned dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + static_cast<std::int64_t>(dayOfEra) - 719468;
}

}  // namespace

std::int64_t udfTimestampToUnix(const std::uint8_t* timestamp) {
    const std::uint16_t typeAndZone = core::loadLe16(timestamp);
    const unsigned type = typeAndZone >> 12;
    int zone = typeAndZone & 0x0FFF;
    // Sign-extends the 12-bit zone: 0xF88 becomes -120 minutes.
    if (zone >= 0x800) zone -= 0x1000;
    const auto year = static_cast<std::int16_t>(core::loadLe16(timestamp + 2));
    const unsigned month = timestamp[4];
    const unsigned day = timestamp[5];
    const unsigned hour = timestamp[6];
    const unsigned minute = timestamp[7];
    const unsigned second = timestamp[8];
    if (type > 2 || year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 ||
        minute > 59 || second > 59) {
        return 0;
    }
    std::int64_t seconds = daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
    // Only type 1 is shifted by its zone; a zone of 60 takes off 3600 seconds.
    if (type == 1 && zone != kNoTimeZone) seconds -= std::int64_t{zone} * 60;
    return seconds;
}

}  // namespace ovl::fs::udf
