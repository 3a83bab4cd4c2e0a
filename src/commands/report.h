// The report command: writes the HTML report of a completed archive where the user asks, or
// into the current folder under a name made from the capture id.
#pragma once

#include <string_view>
#include <vector>

#include "commands/options.h"

namespace ovl::commands {

// "report <archive-dir> [--out <file.html>]"; returns 0, throws ToolError.
int cmdReport(const Args& args);

// The option words report accepts, read from the table its parser uses.
std::vector<std::string_view> reportOptionWords();

}  // namespace ovl::commands
