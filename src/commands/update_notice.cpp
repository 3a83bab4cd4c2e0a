/*
 * Adds a short update notice to other commands, looking at most once per UTC day as long as the
 * stored date can be saved. The settings decide whether a check is due, today's date is stored,
 * and only then does the check run and its result become text. The clock and the check come in as
 * steps, so both can be replaced.
 */
#include "commands/update_notice.h"

#include <cstdio>

#include "core/console_output.h"
#include "core/porcelain.h"
#include "core/time_text.h"
#include "update/update_check.h"

namespace ovl::commands {

// Keeps the first ten characters, the date part of the timestamp. A shorter timestamp gives an
// empty string, which updateCheckDue treats as not due.
std::string todayUtcDate() {
    const std::string now = core::utcTimestampNow();
    return now.size() < 10 ? std::string() : now.substr(0, 10);
}

// Compares for equality, not age: runs at 23:50 and 00:10 UTC are both due, and a stored date
// later than today does not block the check.
bool updateCheckDue(const update::UserSettings& settings, const std::string& today) {
    return settings.checkForUpdates && !today.empty() && settings.lastUpdateCheck != today;
}

std::string updateNoticeText(const update::UpdateCheckResult& result) {
    if (result.status != update::kUpdateAvailable) return {};
    std::string out = "\n";
    out += result.critical ? "Update available (affects archive integrity): " : "Update available: ";
    out += result.latestVersion + "\n";
    if (!result.releasesUrl.empty()) out += result.releasesUrl + "\n";
    out += "Nothing was downloaded. Run `settings --check-for-updates off` to stop checking.\n";
    return out;
}

UpdateNoticeSteps defaultUpdateNoticeSteps() {
    UpdateNoticeSteps steps;
    steps.today = todayUtcDate;
    steps.check = [] { return update::checkForUpdates(update::kUpdateManifestAddress); };
    return steps;
}

void announceAvailableUpdate(const std::string& commandWord, const UpdateNoticeSteps& steps) {
    if (core::porcelainMode() || commandWord == "check-updates" || commandWord == "settings") return;
    try {
        update::UserSettings settings = update::loadSettings();
        const std::string today = steps.today();
        if (!updateCheckDue(settings, today)) return;
        // Stored before the check, so a failed check is not repeated by every command that day; if
        // saving throws, the check is skipped.
        settings.lastUpdateCheck = today;
        update::saveSettings(settings);
        const std::string text = updateNoticeText(steps.check());
        if (text.empty()) return;
        core::writeStandardOutput(text);
    } catch (...) {
        // The notice never changes the outcome of the command nor prints a failure.
    }
}

void announceAvailableUpdate(const std::string& commandWord) {
    announceAvailableUpdate(commandWord, defaultUpdateNoticeSteps());
}

}  // namespace ovl::commands
