// The program's persistent settings: whether the once-a-day update check is on, the day of the
// last check, and the account a root run without sudo drops its unprivileged steps to, kept in a
// small per-user text file of "key = value" lines.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace ovl::update {

struct UserSettings {
    bool checkForUpdates = false;
    // The notice stores the UTC date there ("2024-05-01"); any text read is kept unchanged.
    std::string lastUpdateCheck;
    // The account a root run without sudo drops its unprivileged steps to; empty: "nobody".
    std::string unprivilegedAccount;
    // The last problem met while reading; never written.
    std::string problem;
};

// "settings.txt" in the per-user application-data folder, or "ostrandvale-settings.txt" in the
// working directory when the user has no such folder.
std::filesystem::path settingsPath();

// Reads "key = value" lines into `settings` (which holds the values so far); a line without "="
// sets the problem text and the rest is still read.
void parseSettingsText(std::string_view text, UserSettings& settings);

// The whole file as saveSettings writes it.
std::string settingsFileText(const UserSettings& settings);

// Never throws for file problems: a missing file gives the defaults, an unreadable or malformed
// one gives what could be read with the problem text set.
UserSettings loadSettings();

// Replaces the file whole through the atomic writer; throws ToolError "could not write settings
// to <partial file>" when its partial file cannot be made or written, "could not save settings to
// <path>" when it cannot take the settings file's place.
void saveSettings(const UserSettings& settings);

}  // namespace ovl::update
