// The scheduled-health command: the unattended nightly check of every archive under a few
// folders, with one history line per archive and a desktop notification only when something
// needs attention.
#pragma once

#include <string_view>
#include <vector>

#include "commands/options.h"

namespace ovl::commands {

// "scheduled-health --root <dir>... --history <file> [--full] [--notify]"; 0 when every
// archive passed (also when none was found), 2 when any failed.
int cmdScheduledHealth(const Args& args);

// The option words scheduled-health accepts, read from the table its parser uses.
std::vector<std::string_view> scheduledHealthOptionWords();

}  // namespace ovl::commands
