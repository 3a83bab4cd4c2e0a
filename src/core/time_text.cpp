/*
 * Formats second counts as UTC time stamps and checks text against that same form. The current
 * time is cut to whole seconds and takes the same path as a given count, so both come out alike.
 */
#include "core/time_text.h"

#include <chrono>
#include <ctime>

namespace ovl::core {

std::string formatUtcTimestamp(std::int64_t secondsSinceEpoch) {
    const std::time_t t = static_cast<std::time_t>(secondsSinceEpoch);
    std::tm utc{};
    // gmtime_r returns null when the year does not fit its int field; the start of the epoch then
    // stands in, so the caller still gets a well-formed stamp.
    if (gmtime_r(&t, &utc) == nullptr) return "1970-01-01T00:00:00Z";
    char buffer[64];
    const std::size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return std::string(buffer, n);
}

bool isUtcTimestamp(std::string_view text) {
    // "YYYY-MM-DDTHH:MM:SSZ"
    static constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:ddZ";
    if (text.size() != kShape.size()) return false;
    for (std::size_t i = 0; i < kShape.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        if (kShape[i] == 'd' ? !digit : text[i] != kShape[i]) return false;
    }
    const auto number = [text](std::size_t at, std::size_t digits) {
        int value = 0;
        for (std::size_t i = at; i < at + digits; ++i) value = value * 10 + (text[i] - '0');
        return value;
    };
    // The loop above has already proved that these positions hold digits, so number() needs no
    // checks of its own. day.ok() knows month lengths and leap years: 2023-02-29 is refused,
    // 2024-02-29 passes.
    const std::chrono::year_month_day day{std::chrono::year{number(0, 4)},
                                          std::chrono::month{static_cast<unsigned>(number(5, 2))},
                                          std::chrono::day{static_cast<unsigned>(number(8, 2))}};
    return day.ok() && number(11, 2) < 24 && number(14, 2) < 60 && number(17, 2) < 60;
}

std::string utcTimestampNow() {
    const auto now = std::chrono::system_clock::now();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch());
    return formatUtcTimestamp(seconds.count());
}

}  // namespace ovl::core
