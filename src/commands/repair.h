// The repair command: one repair pass over an archive directory, with replicas as sources.
#pragma once

#include <string_view>
#include <vector>

#include "commands/options.h"

namespace ovl::commands {

// "repair <archive-dir> [--replica <dir>]... [--skip-verify]"; 0 on success, failures thrown.
int cmdRepair(const Args& args);

// The option words repair accepts, read from the table its parser uses.
std::vector<std::string_view> repairOptionWords();

}  // namespace ovl::commands
