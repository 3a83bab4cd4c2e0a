// Desktop notifications of the unattended commands: their fixed texts, and the hand-over of a
// notification to the desktop. showToast hands the notification to the handler the program
// installs at start (the desktop notifier) or a test installs, and reports false when none is
// installed.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace ovl::integrity {

// count + " " + singular when count is 1, else count + " " + plural.
std::string pluralCount(std::int32_t count, std::string_view singular, std::string_view plural);

// The body of the scheduled-health notification; empty when no archive failed.
std::string scheduledCheckToastText(std::int32_t failed, std::int32_t total);

// The body of the repair-set notification; empty when no copy failed.
std::string scheduledRepairToastText(std::int32_t copiesFailed, std::int32_t copiesRepaired);

using ToastHandler = std::function<bool(std::string_view title, std::string_view body)>;
void setToastHandler(ToastHandler handler);

// True when the notification was handed over; never throws.
bool showToast(std::string_view title, std::string_view body);

}  // namespace ovl::integrity
