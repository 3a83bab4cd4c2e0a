// The program's own dispatcher: every command handler that exists, and the real rights checks.
#pragma once

#include "commands/cli.h"

namespace ovl::commands {

// `original` is the whole command line as typed, passed on unchanged to an elevated copy.
Dispatcher defaultDispatcher(const Args& original);

// Starts this program again as root through sudo when the console is interactive; otherwise
// throws ToolError with the remedy.
int relaunchElevated(const Args& original);

}  // namespace ovl::commands
