// Administrator rights: on this system, an effective user id of 0.
#pragma once

#include <string>
#include <vector>

namespace ovl::platform {

bool isProcessElevated();
// The process's effective user id.
unsigned effectiveUserId();

// True when standard input and standard error are both terminals.
bool isInteractiveConsole();

// Full path of a program found on PATH; empty when there is none.
std::string findOnPath(const std::string& name);

// Runs the program again under "sudo --" with the given arguments (argument 0 excluded) and
// returns its exit code (128 + signal when it was killed). Throws ToolError when sudo cannot be
// started or the wait fails.
int runUnderSudo(const std::string& sudoPath, const std::string& executable, const std::vector<std::string>& arguments);

}  // namespace ovl::platform
