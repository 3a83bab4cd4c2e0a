// The notification texts of the unattended commands and their delivery through notify-send.
#include "integrity/notification.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <optional>

#include "integrity/desktop_notifier.h"
#include "test_support/archive_tree.h"
#include "test_support/scoped_environment.h"
#include "test_support/temp_dir.h"

namespace ovl::integrity {
namespace {

namespace fs = std::filesystem;

// A count of zero or below gives an empty text, so there is nothing to announce. The two counts
// are worded apart: {1, 3} gives "3 archives" but "1 archive needs", while {2, 2} gives "2
// archives need".
TEST(Notification, ScheduledCheckTextCountsArchivesInWords) {
    struct Case {
        std::int32_t failed;
        std::int32_t total;
        std::string text;
    };
    const std::string tail =
        " attention. Nothing was changed. Open Ostrandvale to see what, and to repair from another copy.";
    const std::vector<Case> cases = {
        {0, 3, ""},
        {-1, 3, ""},
        {1, 3, "The scheduled check looked at 3 archives and 1 archive needs" + tail},
        {1, 1, "The scheduled check looked at 1 archive and 1 archive needs" + tail},
        {2, 2, "The scheduled check looked at 2 archives and 2 archives need" + tail},
    };
    for (const Case& c : cases)
        EXPECT_EQ(scheduledCheckToastText(c.failed, c.total), c.text) << c.failed << "/" << c.total;
}

TEST(Notification, MarkupIsEscapedForTheNotifier) {
    // The body is the last argument, hence back(). The non-ASCII letter has to come through
    // unchanged beside the five escaped characters.
    EXPECT_EQ(notifySendArguments("t", "a<b & c>'d' \"e\" ü").back(),
              "a&lt;b &amp; c&gt;&apos;d&apos; &quot;e&quot; ü");
    // The title and body follow "--": a text that starts with '-' is never read as an option.
    EXPECT_EQ(notifySendArguments("-Ostrandvale", "1 < 2 & x"),
              (std::vector<std::string>{"--app-name=Ostrandvale", "--", "-Ostrandvale", "1 &lt; 2 &amp; x"}));
}

// A notify-send of our own first on PATH that records its arguments, one per line.
class RecordingNotifier {
public:
    explicit RecordingNotifier(int exitCode)
        : path_("PATH", temp_.path().string() + ":/usr/bin:/bin"), record_(temp_.path() / "record") {
        const fs::path script = temp_.path() / "notify-send";
        // The shell's printf reuses its format for each argument, which puts every argument on a
        // line of its own. The complaint goes to standard error whatever the exit code, so the
        // cases can tell that it is reported for code 3 and ignored for code 0.
        test::writeText(script, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + record_.string() +
                                    "'\necho 'cannot reach the notification server' >&2\nexit " +
                                    std::to_string(exitCode) + "\n");
        ::chmod(script.c_str(), 0755);
    }
    // No record means the script never ran, which reads the same as the empty string the cases
    // expect then.
    std::string recorded() const { return fs::exists(record_) ? test::readFileText(record_) : ""; }

private:
    // temp_ has to stay declared first: the initialisers of path_ and record_ both read its path,
    // and members are initialised in declaration order.
    test::TempDir temp_;
    test::ScopedEnvironment path_;
    fs::path record_;
};

// The reason a notification was not shown, from the warning logged on standard error.
std::string notShownReason(const std::function<bool()>& show, bool& shown) {
    testing::internal::CaptureStderr();
    shown = show();
    const std::string log = testing::internal::GetCapturedStderr();
    const std::string marker = "Desktop notification not shown: ";
    const std::size_t at = log.find(marker);
    // The reason runs from the end of the marker to the end of that line. With the 32-character
    // marker at 10 and the newline at 60, it is the 18 characters from 42. Without a newline the
    // length is huge and substr stops at the end of the log.
    return at == std::string::npos ? "" : log.substr(at + marker.size(), log.find('\n', at) - at - marker.size());
}

TEST(Notification, DesktopNotifierNeedsASessionBusAndAWorkingNotifySend) {
    const std::string bus = "unix:path=/run/user/1000/bus";
    struct Case {
        std::optional<std::string> bus;
        int exitCode;  // of the recording notify-send; -1: none on PATH
        std::string body;
        bool shown;
        std::string reason;
        std::string recorded;
    };
    // A failing notify-send has still been run, so the code 3 case expects recorded arguments
    // along with shown being false. The two cases that stop earlier expect none.
    const std::vector<Case> cases = {
        {std::nullopt, 0, "body", false, "no desktop session bus (DBUS_SESSION_BUS_ADDRESS is not set)", ""},
        {bus, 0, "it's <here>", true, "", "--app-name=Ostrandvale\n--\nOstrandvale\nit&apos;s &lt;here&gt;\n"},
        {bus, 3, "body", false, "notify-send exited with code 3: cannot reach the notification server",
         "--app-name=Ostrandvale\n--\nOstrandvale\nbody\n"},
        {bus, -1, "body", false, "notify-send was not found on PATH (install libnotify-bin)", ""},
    };
    for (const Case& c : cases) {
        RecordingNotifier notifier(c.exitCode);
        test::TempDir empty;
        std::optional<test::ScopedEnvironment> noNotifier;
        // This replaces the PATH set by the notifier, hiding both its script and any notify-send
        // installed on the machine. It is declared after the notifier, so it is undone first.
        if (c.exitCode < 0) noNotifier.emplace("PATH", empty.path().string());
        test::ScopedEnvironment session("DBUS_SESSION_BUS_ADDRESS", c.bus);
        bool shown = false;
        // The call also fills shown through the reference, so the check of shown has to come after
        // it.
        EXPECT_EQ(notShownReason([&] { return showDesktopNotification("Ostrandvale", c.body); }, shown), c.reason);
        EXPECT_EQ(shown, c.shown) << c.reason;
        EXPECT_EQ(notifier.recorded(), c.recorded) << c.reason;
    }
}

}  // namespace
}  // namespace ovl::integrity
