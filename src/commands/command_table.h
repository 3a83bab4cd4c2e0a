// The one table of command records, and the program's own dispatcher built from it with the
// real rights checks.
#pragma once

#include <span>
#include <string_view>

#include "commands/cli.h"
#include "commands/command_record.h"

namespace ovl::commands {

// Every command's record, in the order the usage lists them.
std::span<const CommandRecord> commandRecords();

// The record of a word, compared whole, or null.
const CommandRecord* findCommandRecord(std::string_view word);

// `original` is the whole command line as typed, passed on unchanged to an elevated copy.
Dispatcher defaultDispatcher(const Args& original);

// Starts this program again as root through sudo when the console is interactive, logging
// "Administrator privileges required. Requesting elevation..." first; otherwise throws ToolError
// with the remedy, and nothing is logged.
int relaunchElevated(const Args& original);

}  // namespace ovl::commands
