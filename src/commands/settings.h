// The settings command: shows the per-user settings and switches the automatic update check on
// or off; writes the file only when an option was given.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "commands/options.h"
#include "update/user_settings.h"

namespace ovl::commands {

// The text report: the three values and, while checks are off, how to turn them on.
std::string settingsReport(const update::UserSettings& settings, const std::string& path);

// "settings [--check-for-updates on|off]"; returns 0, throws ToolError.
int cmdSettings(const Args& args);

// The option words settings accepts, read from the table its parser uses.
std::vector<std::string_view> settingsOptionWords();

}  // namespace ovl::commands
