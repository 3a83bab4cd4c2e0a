// The health command: is one archive still sound, and is there anything its keeper should know?
#pragma once

#include <string_view>
#include <vector>

#include "commands/options.h"

namespace ovl::commands {

// "health <archive-dir> [--full] [--history <file>]"; 0 healthy, 1 healthy with warnings,
// 2 verification failed.
int cmdHealth(const Args& args);

// The option words health accepts, read from the table its parser uses.
std::vector<std::string_view> healthOptionWords();

}  // namespace ovl::commands
