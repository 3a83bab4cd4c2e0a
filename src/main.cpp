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

int main(int argc, char** argv) {
    // A worker started by root for another account gives up root's group before anything else.
    if (const int error = ovl::platform::finishUnattachableStart(); error != 0) {
        std::fprintf(stderr, "cannot give up the group this worker was started with (errno %d)\n", error);
        return 2;
    }
    // Held for the life of the process so that others can see a copy is running.
    const ovl::platform::ProcessLock processLock;
    ovl::core::installControlHandlers();
    ovl::integrity::setToastHandler(ovl::integrity::showDesktopNotification);

    ovl::commands::Args args(argv, argv + argc);
    const int code = ovl::commands::runCli(args, ovl::commands::defaultDispatcher(args));
    std::fclose(stdout);
    std::fclose(stderr);
    return code;
}
