// The repair command: one repair pass over an archive directory, with replicas as sources.
#pragma once

#include "commands/options.h"

namespace ovl::commands {

// "repair <archive-dir> [--replica <dir>]... [--skip-verify]"; 0 on success, failures thrown.
int cmdRepair(const Args& args);

}  // namespace ovl::commands
