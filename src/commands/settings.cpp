/*
 * Loads the stored settings, lets the option table edit that copy, and saves it only when an
 * option handler ran. The resulting state is then shown once, either as a porcelain event or as
 * the text report, so a plain "settings" and one with an option end in the same output. Errors
 * leave as exceptions; the command itself returns nothing but 0.
 */
#include "commands/settings.h"

#include <cstdio>

#include "base/tool_error.h"
#include "commands/option_table.h"
#include "core/console_output.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/porcelain.h"
#include "core/text.h"

namespace ovl::commands {
namespace {

// Exact words only: the command line is stricter than the file, which accepts any letter case.
bool switchValue(const std::string& value) {
    if (value == "on" || value == "true" || value == "yes") return true;
    if (value == "off" || value == "false" || value == "no") return false;
    throw ToolError("--check-for-updates expects on or off");
}

// What the option handlers write into. The flag records that an option was given, not that a value
// differs: "--check-for-updates on" while checks are already on still sets it, and the file is
// saved again.
struct SettingsChange {
    update::UserSettings settings;
    bool changed = false;
};

void readCheckForUpdates(std::size_t& i, const Args& args, SettingsChange& change) {
    // A word switchValue refuses throws here, before the flag is set and before cmdSettings
    // reaches its save.
    change.settings.checkForUpdates = switchValue(requireOptionValue(i, args));
    change.changed = true;
}

constexpr CommandOption<SettingsChange> kSettingsOptions[] = {
    {"--check-for-updates", &readCheckForUpdates},
};

}  // namespace

std::string settingsReport(const update::UserSettings& settings, const std::string& path) {
    std::string out = "check-for-updates : ";
    out += settings.checkForUpdates ? "on" : "off";
    out += "\nlast-update-check : ";
    // The date is read from the settings file and the path comes from the environment: shown as
    // the log shows a path.
    out += settings.lastUpdateCheck.empty() ? "never" : core::escapeControlCharacters(settings.lastUpdateCheck);
    out += "\nfile              : " + core::escapeControlCharacters(path) + "\n";
    if (!settings.checkForUpdates) {
        out +=
            "\nAutomatic update checks are off, so Ostrandvale makes no\n"
            "network connection unless you run `check-updates` yourself.\n"
            "Turn them on with:  ostrandvale-cli settings --check-for-updates on\n";
    }
    return out;
}

int cmdSettings(const Args& args) {
    // The edit starts from the loaded settings, not from defaults, so changing the switch carries
    // lastUpdateCheck along into the save.
    SettingsChange change{update::loadSettings(), false};
    parseCommandOptions(args, 2, kSettingsOptions, change);
    const update::UserSettings& settings = change.settings;
    // Saving comes before any output: if it throws, no report shows a state that was not stored.
    if (change.changed) update::saveSettings(settings);

    const std::string path = core::pathToUtf8(update::settingsPath());
    if (core::porcelainMode()) {
        std::string event = core::beginEvent("settings");
        core::appendBoolField(event, "check_for_updates", settings.checkForUpdates);
        // A check that never ran is an empty string here, where the text report says "never".
        core::appendStringField(event, "last_update_check", settings.lastUpdateCheck);
        core::appendStringField(event, "path", path);
        core::emitEvent(event);
        return 0;
    }
    if (!settings.problem.empty()) core::logWarn(settings.problem);
    const std::string text = settingsReport(settings, path);
    core::writeStandardOutput(text);
    return 0;
}

std::vector<std::string_view> settingsOptionWords() { return optionWords(kSettingsOptions); }

}  // namespace ovl::commands
