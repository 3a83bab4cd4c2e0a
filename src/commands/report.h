// The report command: writes the HTML report of a completed archive where the user asks, or
// into the current folder under a name made from the capture id.
#pragma once

#include "commands/options.h"

namespace ovl::commands {

// "report <archive-dir> [--out <file.html>]"; returns 0, throws ToolError.
int cmdReport(const Args& args);

}  // namespace ovl::commands
