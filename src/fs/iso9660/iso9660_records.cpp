#include "fs/iso9660/iso9660_records.h"

#include <algorithm>

#include "base/tool_error.h"
#include "core/byte_order.h"
#include "core/control.h"

namespace ovl::fs::iso9660 {
namespace {

constexpr std::size_t kCancelEveryRecords = 1024;
constexpr int kMinZoneOffset = -48;
constexpr int kMaxZoneOffset = 52;
constexpr std::int64_t kSecondsPerZoneUnit = 900;

// Days from 1970-01-01 in the proleptic Gregorian calendar.
std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day) {
    year -= month <= 2 ? 1 : 0;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const std::int64_t yearOfEra = year - era * 400;
    const std::int64_t dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

std::int64_t civilSeconds(std::int64_t year, int month, int day, int hour, int minute, int second, int zone) {
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
        second < 0 || second > 59) {
        return 0;
    }
    std::int64_t seconds = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                           hour * 3600 + minute * 60 + second;
    // An offset outside the range the format allows is taken as unrecorded.
    if (zone >= kMinZoneOffset && zone <= kMaxZoneOffset) seconds -= zone * kSecondsPerZoneUnit;
    return seconds;
}

}  // namespace

void forEachIsoRecord(std::span<const std::uint8_t> bytes, const std::function<void(const IsoRecord&)>& visitor) {
    std::size_t count = 0;
    for (std::size_t sector = 0; sector < bytes.size(); sector += kSectorBytes) {
        const std::size_t end = std::min<std::size_t>(bytes.size(), sector + kSectorBytes);
        std::size_t at = sector;
        while (at < end && bytes[at] != 0) {
            const std::size_t length = bytes[at];
            if (length <= 32 || length > end - at) {
                throw ToolError("ISO 9660 directory record is too short or crosses a sector boundary");
            }
            const std::uint8_t* r = bytes.data() + at;
            const std::size_t identifierLength = r[32];
            if (length < kRecordHeaderBytes + identifierLength) {
                throw ToolError("ISO 9660 directory record is shorter than its identifier");
            }
            if (++count > kMaxDirectoryRecords) throw ToolError("ISO 9660 directory exceeds the 100,000 record limit");
            if (count % kCancelEveryRecords == 0) core::throwIfCancelled("reading ISO 9660 directory");
            IsoRecord record;
            record.bytes = r;
            record.length = static_cast<std::uint8_t>(length);
            record.identifierLength = static_cast<std::uint8_t>(identifierLength);
            record.flags = r[25];
            record.extent = core::loadLe32(r + 2);
            record.dataLength = core::loadLe32(r + 10);
            const std::size_t padding = identifierLength % 2 == 0 ? 1 : 0;
            const std::size_t start = std::min(length, kRecordHeaderBytes + identifierLength + padding);
            record.systemUse = r + start;
            record.systemUseLength = length - start;
            visitor(record);
            at += length;
        }
    }
}

std::int64_t isoShortTime(const std::uint8_t* s) {
    bool allZero = true;
    for (int i = 0; i < 7; ++i) allZero = allZero && s[i] == 0;
    if (allZero) return 0;
    return civilSeconds(1900 + std::int64_t{s[0]}, s[1], s[2], s[3], s[4], s[5], static_cast<std::int8_t>(s[6]));
}

std::int64_t isoLongTime(const std::uint8_t* s) {
    int digits[16];
    for (int i = 0; i < 16; ++i) {
        if (s[i] < '0' || s[i] > '9') return 0;
        digits[i] = s[i] - '0';
    }
    auto number = [&](int from, int count) {
        int value = 0;
        for (int i = from; i < from + count; ++i) value = value * 10 + digits[i];
        return value;
    };
    const int year = number(0, 4);
    const int month = number(4, 2);
    const int day = number(6, 2);
    if (year == 0 && month == 0 && day == 0) return 0;
    return civilSeconds(year, month, day, number(8, 2), number(10, 2), number(12, 2), static_cast<std::int8_t>(s[16]));
}

}  // namespace ovl::fs::iso9660
