// The repair-set command: every copy of every archive found under the roots is repaired with
// the other copies of the same archive as sources, one copy after another.
#pragma once

#include <string_view>
#include <vector>

#include "commands/options.h"

namespace ovl::commands {

// "repair-set --root <dir>... [--history <file>] [--skip-verify] [--notify]"; 0 when every
// copy was repaired, 2 when any failed.
int cmdRepairSet(const Args& args);

// The option words repair-set accepts, read from the table its parser uses.
std::vector<std::string_view> repairSetOptionWords();

}  // namespace ovl::commands
