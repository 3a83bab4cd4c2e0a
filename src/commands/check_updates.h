// The check-updates command: one check of the update feed on demand, reported as text or as one
// porcelain "update-check" event. It neither reads nor writes the settings.
#pragma once

#include <string>

#include "commands/options.h"
#include "update/update_manifest.h"

namespace ovl::commands {

// The porcelain word of a result status: "up-to-date", "update-available" or "unavailable".
const char* updateStatusWord(int status);

// The text report of a check, each line ending in "\n".
std::string updateCheckReport(const update::UpdateCheckResult& result);

// "check-updates [--url <https address>]"; returns 0 whatever the check found, throws ToolError.
int cmdCheckUpdates(const Args& args);

}  // namespace ovl::commands
