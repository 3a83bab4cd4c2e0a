// The spine of the program: global options, the internal worker entries, the porcelain
// "hello"/"done" bracket, dispatch by the command records (their checks and rights) and the
// mapping of outcomes to exit codes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "commands/command_record.h"
#include "commands/options.h"

namespace ovl::commands {

// Everything the dispatcher calls, so that tests can run it with handlers of their own. A
// command whose subsystem is not built is simply absent; an empty hook is a step not yet there.
struct Dispatcher {
    std::vector<CommandRecord> commands;

    // Rights and the relaunch under sudo. relaunchElevated logs that it requests elevation and
    // returns the elevated copy's exit code, -1 when the user declined; it throws ToolError,
    // without logging, when it cannot make the request.
    std::function<bool()> isElevated;
    std::function<int()> relaunchElevated;

    // Receives the value of --control-dir (the folder of the cancel, pause and resume markers).
    std::function<void(const std::string& folder)> controlDirectory;

    // Internal worker entries, served before "hello".
    std::function<int(const std::filesystem::path&, std::uint64_t, std::uint32_t)> allocationWorker;
    std::function<int(const Args&, bool& relayed)> readerWorker;

    // The once-a-day update notice after a successful command; must not throw.
    std::function<void(const std::string& word)> announceUpdate;
};

// Global options, worker entries, hello, dispatch, update notice, done. `args` is the whole
// argument vector (index 0 the program path).
int runCli(const Args& args, const Dispatcher& dispatcher);

// Dispatch of the vector after global-option stripping.
int dispatchCommand(const Args& args, const Dispatcher& dispatcher);

}  // namespace ovl::commands
