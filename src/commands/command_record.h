// Everything the program knows about one command, in one record: its word, its handler, the
// rights it runs with, the checks before them, the option words it accepts and its usage lines.
// Dispatch, elevation, the refusal of root, "help", "<command> --help" and the manual page all
// read the record, so none of them can tell a command's story differently from another.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/options.h"
#include "commands/usage_rows.h"

namespace ovl::commands {

using CommandHandler = std::function<int(const Args&)>;

enum class CommandRights {
    either,       // runs with whatever rights it was started with
    needsRoot,    // reads or changes devices: asks for root unless `runsUnelevated` exempts the run
    refusesRoot,  // parses untrusted images: refused as root with `rootRefusal`
};

struct CommandRecord {
    std::string word{};
    // Empty for an entry that the program serves before dispatch (a worker of its own).
    CommandHandler handler{};
    CommandRights rights = CommandRights::either;
    // needsRoot: true for a run that needs no root (an imported image, its resume). May throw
    // ToolError, which ends the run before any prompt.
    std::function<bool(const Args&)> runsUnelevated{};
    // needsRoot: those runs in words ("--from-image"), for the texts that list who needs root.
    std::string unelevatedRuns{};
    // refusesRoot: the refusal's text.
    std::string rootRefusal{};
    // The first argument names an archive folder that the command works in: it is a boundary for
    // the whole run, checks before the handler included.
    bool inArchiveFolder = false;
    // A check before rights are asked for, so that a fault of the command line or of the archive
    // is reported without a prompt; throws ToolError. `precheckUnelevatedOnly`: it only spares a
    // prompt, so an elevated run leaves it to the handler.
    std::function<void(const Args&)> precheck{};
    bool precheckUnelevatedOnly = false;
    // The option words the command's parser accepts; null for a command that takes none.
    std::vector<std::string_view> (*options)() = nullptr;
    // Its usage lines. An internal entry (started by the program itself) is listed apart and has
    // no usage of its own.
    std::vector<UsageSynopsis> synopses{};
    UsageSection section{};
    bool internal = false;
};

}  // namespace ovl::commands
