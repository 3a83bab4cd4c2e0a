// A program for the tests of cancel and pause: the real entry sequence (control handlers, then
// the dispatcher) with one command, "loop", that works in small steps and honours cancel and
// pause at every step, the way a capture does.
//
//   control_loop [--control-dir <dir>] loop [--seconds N] [--step <name>] [--wait-first]
//
// Prints "ready" once the loop runs, "paused" and "resumed" around a pause, and "finished" when
// the time is up (exit 0). A cancel ends it through the dispatcher (exit 4).
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "commands/cli.h"
#include "core/control.h"
#include "core/paths.h"

namespace {

void say(const char* text) {
    std::fputs(text, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

int cmdLoop(const ovl::commands::Args& args) {
    int seconds = 30;
    std::string step = "test loop";
    bool waitFirst = false;
    for (std::size_t i = 2; i < args.size(); ++i) {
        if (args[i] == "--seconds" && i + 1 < args.size()) {
            seconds = std::stoi(args[++i]);
        } else if (args[i] == "--step" && i + 1 < args.size()) {
            step = args[++i];
        } else if (args[i] == "--wait-first") {
            waitFirst = true;
        }
    }
    if (waitFirst) ovl::core::waitForResume(step);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    bool announced = false;
    while (std::chrono::steady_clock::now() < end) {
        ovl::core::throwIfCancelled(step);
        if (ovl::core::isPauseRequested()) {
            say("paused");
            ovl::core::waitForResume(step);
            say("resumed");
        }
        if (!announced) {
            say("ready");
            announced = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    say("finished");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    ovl::core::installControlHandlers();
    ovl::commands::Dispatcher dispatcher;
    dispatcher.commands = {{"loop", cmdLoop}};
    dispatcher.isElevated = [] { return false; };
    dispatcher.controlDirectory = [](const std::string& folder) {
        ovl::core::setControlDirectory(ovl::core::pathFromUtf8(folder));
    };
    return ovl::commands::runCli(ovl::commands::Args(argv, argv + argc), dispatcher);
}
