// The desktop notifier of this system: a freedesktop notification shown through `notify-send`
// on the user's session bus. The unattended commands must never fail because of it, so every
// reason a notification is not shown is logged as a warning and reported as false.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ovl::integrity {

// The arguments of notify-send after the program: the application name, then the title and the
// markup-escaped body (notification servers read the body as markup) after "--", so that text
// starting with '-' is never taken for an option.
std::vector<std::string> notifySendArguments(std::string_view title, std::string_view body);

// Shows the notification when DBUS_SESSION_BUS_ADDRESS names a session bus and notify-send is on
// PATH. True when notify-send accepted it; otherwise logs "Desktop notification not shown: " and
// the reason, and returns false. Never throws.
bool showDesktopNotification(std::string_view title, std::string_view body);

}  // namespace ovl::integrity
