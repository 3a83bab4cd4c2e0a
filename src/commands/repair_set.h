// The repair-set command: every copy of every archive found under the roots is repaired with
// the other copies of the same archive as sources, one copy after another.
#pragma once

#include "commands/options.h"

namespace ovl::commands {

// "repair-set --root <dir>... [--history <file>] [--skip-verify] [--notify]"; 0 when every
// copy was repaired, 2 when any failed.
int cmdRepairSet(const Args& args);

}  // namespace ovl::commands
