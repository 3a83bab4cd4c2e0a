// The process entry of ostrandvale-cli.
#include <cstdio>
#include <string>
#include <vector>

#include "commands/cli.h"
#include "commands/command_table.h"
#include "core/control.h"
#include "integrity/desktop_notifier.h"
#include "integrity/notification.h"
#include "platform/process_lock.h"
#include "platform/process_spawn.h"
#include "platform/signals.h"

namespace {

// A cancel signal that arrives while the process starts must end it as a cancel does, not by
// the default action: the shared libraries' own initialisation and the start of main take tens
// of milliseconds before the handler stands. The loader runs this before any of them.
void holdCancelSignalsAtStart(int, char**, char**) { ovl::platform::holdCancelSignals(); }
[[gnu::section(".preinit_array"), gnu::used]] void (*holdAtStart)(int, char**, char**) = holdCancelSignalsAtStart;

}  // namespace

int main(int argc, char** argv) {
    // A worker started by root for another account gives up root's group before anything else.
    if (const int error = ovl::platform::finishUnattachableStart(); error != 0) {
        std::fprintf(stderr, "cannot give up the group this worker was started with (errno %d)\n", error);
        return 2;
    }
    // Held for the life of the process so that others can see a copy is running.
    const ovl::platform::ProcessLock processLock;
    // Lets the cancel signals held back since the start through, to the handler.
    ovl::core::installControlHandlers();
    ovl::integrity::setToastHandler(ovl::integrity::showDesktopNotification);

    ovl::commands::Args args(argv, argv + argc);
    const int code = ovl::commands::runCli(args, ovl::commands::defaultDispatcher(args));
    std::fclose(stdout);
    std::fclose(stderr);
    return code;
}
