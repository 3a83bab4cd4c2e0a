// The once-a-day update notice after a successful command: when the person has switched update
// checks on, at most once per UTC day, a check runs and a short notice follows when a newer
// version exists. It never prints in porcelain mode and never changes the command's outcome.
#pragma once

#include <functional>
#include <string>

#include "update/update_manifest.h"
#include "update/user_settings.h"

namespace ovl::commands {

// "2024-05-01": the first ten characters of the UTC time stamp; empty when it is shorter.
std::string todayUtcDate();

// True when checks are on, today is known and the last check was not today.
bool updateCheckDue(const update::UserSettings& settings, const std::string& today);

// The notice's text for a result: empty unless an update is available.
std::string updateNoticeText(const update::UpdateCheckResult& result);

// The pieces the notice works with; tests replace them.
struct UpdateNoticeSteps {
    std::function<std::string()> today;
    std::function<update::UpdateCheckResult()> check;
};

// todayUtcDate and a check of the update feed.
UpdateNoticeSteps defaultUpdateNoticeSteps();

// Swallows every failure silently. Stores today's date before the request, so that a failed or
// slow request still counts as the day's check.
void announceAvailableUpdate(const std::string& commandWord, const UpdateNoticeSteps& steps);
void announceAvailableUpdate(const std::string& commandWord);

}  // namespace ovl::commands
