// Desktop notifications of the unattended commands: their fixed texts, and the hand-over of a
// notification to the desktop. This system has no toast service of its own yet, so showToast
// hands the notification to a handler that a desktop integration (or a test) installs, and
// reports false when none is installed.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace ovl {

// count + " " + singular when count is 1, else count + " " + plural.
std::string pluralCount(std::int32_t count, std::string_view singular, std::string_view plural);

// The body of the repair-set notification; empty when no copy failed.
std::string scheduledRepairToastText(std::int32_t copiesFailed, std::int32_t copiesRepaired);

using ToastHandler = std::function<bool(std::string_view title, std::string_view body)>;
void setToastHandler(ToastHandler handler);

// True when the notification was handed over; never throws.
bool showToast(std::string_view title, std::string_view body);

}  // namespace ovl
