#include "integrity/desktop_notifier.h"

#include <cstdlib>
#include <exception>

#include "base/tool_error.h"
#include "core/child_process.h"
#include "core/log.h"
#include "core/markup_escape.h"
#include "core/text.h"
#include "platform/elevation.h"
#include "platform/process_spawn.h"

namespace ovl::integrity {
namespace {

// notify-send prints nothing when it works; a failure explains itself in a line or two.
constexpr std::uint64_t kNotifierOutputLimit = 64 * 1024;

bool notShown(const std::string& reason) {
    core::logWarn("Desktop notification not shown: " + reason);
    return false;
}

}  // namespace

std::vector<std::string> notifySendArguments(std::string_view title, std::string_view body) {
    return {"--app-name=Ostrandvale", "--", std::string(title), core::escapeMarkup(body, core::Apostrophe::entity)};
}

bool showDesktopNotification(std::string_view title, std::string_view body) {
    try {
        const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        if (bus == nullptr || *bus == '\0') {
            return notShown("no desktop session bus (DBUS_SESSION_BUS_ADDRESS is not set)");
        }
        const std::string program = platform::findOnPath("notify-send");
        if (program.empty()) return notShown("notify-send was not found on PATH (install libnotify-bin)");
        core::ProcessOptions options;
        options.captureOutput = true;
        options.mergeStderr = true;
        options.outputLimit = kNotifierOutputLimit;
        // The bus is all notify-send needs beyond the search path and the locale.
        options.environment = {std::string("DBUS_SESSION_BUS_ADDRESS=") + bus};
        // Under sudo the session bus belongs to the user who called it, not to root.
        platform::InvokingUser caller;
        options.dropElevation =
            platform::isProcessElevated() && platform::findInvokingUser(caller) == platform::InvokingUserLookup::Found;
        const core::ProcessResult result = core::runChildProcess(program, notifySendArguments(title, body), options);
        if (result.exitCode != 0) {
            std::string reason = "notify-send exited with code " + std::to_string(result.exitCode);
            const std::string said = core::trimLine(result.output.substr(0, result.output.find('\n')));
            if (!said.empty()) reason += ": " + said;
            return notShown(reason);
        }
        return true;
    } catch (const std::exception& e) {
        return notShown(e.what());
    } catch (const CancelledError& e) {
        // The command's outcome is settled before it notifies: a cancel only ends notify-send,
        // and the command ends with that outcome right after.
        return notShown(e.what());
    } catch (...) {
        return notShown("unknown failure");
    }
}

}  // namespace ovl::integrity
