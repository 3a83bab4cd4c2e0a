// The check-updates command: one check of the update feed on demand, reported as text or as one
// porcelain "update-check" event. It neither reads nor writes the settings.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "commands/options.h"
#include "update/update_manifest.h"

namespace ovl::commands {

// The porcelain word of a result status: "up-to-date", "update-available" or "unavailable".
const char* updateStatusWord(int status);

// The text report of a check, each line ending in "\n".
std::string updateCheckReport(const update::UpdateCheckResult& result);

// "check-updates [--url <https address>]"; returns 0 whatever the check found, throws ToolError.
int cmdCheckUpdates(const Args& args);

// The option words check-updates accepts, read from the table its parser uses.
std::vector<std::string_view> checkUpdatesOptionWords();

}  // namespace ovl::commands
