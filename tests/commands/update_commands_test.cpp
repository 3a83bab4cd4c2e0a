/*
 * Covers the text of the update check, the settings command and the once-a-day update notice,
 * without contacting an update service. Settings go to a real file below a temporary configuration
 * folder, so a test can see what a command stored. The notice takes its date and its check from
 * replaceable functions, which lets a test move the day, choose the answer and count the checks.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "commands/check_updates.h"
#include "commands/settings.h"
#include "commands/update_notice.h"
#include "test_support/error_text.h"
#include "test_support/scoped_environment.h"
#include "test_support/temp_dir.h"
#include "update/user_settings.h"

namespace ovl::commands {
namespace {
namespace fs = std::filesystem;

update::UserSettings settingsOf(bool on, const std::string& last) {
    update::UserSettings s;
    s.checkForUpdates = on;
    s.lastUpdateCheck = last;
    return s;
}

// The two versions are fixed, and the other parts may be empty so that tests can show how the
// texts leave them out.
update::UpdateCheckResult available(bool critical, const std::string& released, const std::string& summary,
                                    const std::string& url) {
    update::UpdateCheckResult r;
    r.status = update::kUpdateAvailable;
    r.currentVersion = "2.1.1";
    r.latestVersion = "2.2.0";
    r.released = released;
    r.summary = summary;
    r.releasesUrl = url;
    r.critical = critical;
    return r;
}

TEST(UpdateCheckReport, SaysWhatTheCheckFound) {
    update::UpdateCheckResult current;
    current.status = update::kUpToDate;
    current.currentVersion = "2.1.1";
    EXPECT_EQ(updateCheckReport(current), "Ostrandvale 2.1.1 is the current version.\n");
    EXPECT_EQ(updateCheckReport(update::updateCheckFailure("Why.")), "Could not check for updates.\nWhy.\n");
    // A default-constructed result must read as a failed check without a reason, not as an
    // up-to-date program.
    EXPECT_EQ(updateCheckReport(update::UpdateCheckResult{}), "Could not check for updates.\n");
    EXPECT_EQ(updateCheckReport(available(true, "2025-01-02", "Fixes.", "https://r.invalid/")),
              "An update is available that affects archive integrity.\n\n"
              "Installed: 2.1.1\nAvailable: 2.2.0  (released 2025-01-02)\n\nFixes.\n\nhttps://r.invalid/\n\n"
              "Nothing has been downloaded or changed. Ostrandvale never installs updates by itself.\n");
    // With the date, summary and address empty, their lines and the blank lines around them
    // disappear, as does the headline that belongs to a critical update.
    EXPECT_EQ(updateCheckReport(available(false, "", "", "")),
              "Installed: 2.1.1\nAvailable: 2.2.0\n\n"
              "Nothing has been downloaded or changed. Ostrandvale never installs updates by itself.\n");
    EXPECT_STREQ(updateStatusWord(update::kUpToDate), "up-to-date");
    EXPECT_STREQ(updateStatusWord(update::kUpdateAvailable), "update-available");
    EXPECT_STREQ(updateStatusWord(update::kUpdateUnavailable), "unavailable");
}

// An http address is refused even for the local machine. In the last row the good first address
// does not excuse the bad second one, so a repeated --url is still checked.
TEST(CheckUpdatesCommand, RefusesBadArgumentsBeforeAnyRequest) {
    struct Case {
        Args args;
        const char* error;
    } cases[] = {
        {{"ovl", "check-updates", "--verbose"}, "unknown argument: --verbose"},
        {{"ovl", "check-updates", "--url"}, "missing value for --url"},
        {{"ovl", "check-updates", "--url", "http://127.0.0.1/updates.json"}, "update manifest URL must be https"},
        {{"ovl", "check-updates", "--url", "https://x/", "--url", "http://x/"}, "update manifest URL must be https"},
    };
    for (const Case& c : cases) EXPECT_EQ(test::errorOf([&] { cmdCheckUpdates(c.args); }), c.error);
}

// The explanation below the values belongs to the off state alone; when checks are on, the report
// ends after the file line.
TEST(SettingsReport, ShowsTheValuesAndHowToTurnChecksOn) {
    EXPECT_EQ(settingsReport(settingsOf(false, ""), "/c/settings.txt"),
              "check-for-updates : off\nlast-update-check : never\nfile              : /c/settings.txt\n\n"
              "Automatic update checks are off, so Ostrandvale makes no\n"
              "network connection unless you run `check-updates` yourself.\n"
              "Turn them on with:  ostrandvale-cli settings --check-for-updates on\n");
    EXPECT_EQ(settingsReport(settingsOf(true, "2024-05-01"), "s.txt"),
              "check-for-updates : on\nlast-update-check : 2024-05-01\nfile              : s.txt\n");
}

// XDG_CONFIG_HOME points into the temporary folder for as long as the fixture lives, which keeps
// the user's own settings out of reach. dir_ must be declared first, because the other two members
// are built from its path.
class SettingsFolderTest : public ::testing::Test {
protected:
    test::TempDir dir_;
    test::ScopedEnvironment config_{"XDG_CONFIG_HOME", dir_.path().string()};
    fs::path file_ = dir_.path() / "Ostrandvale" / "settings.txt";

    // Returns what the command printed, or "error: " and the message if it threw. The exception is
    // caught inside errorOf, so the capture of stdout is ended in both cases; text printed before
    // an error is dropped.
    std::string settle(const Args& args) {
        testing::internal::CaptureStdout();
        const std::string error = test::errorOf([&] { cmdSettings(args); });
        const std::string out = testing::internal::GetCapturedStdout();
        return error.empty() ? out : "error: " + error;
    }
};

TEST_F(SettingsFolderTest, TheSettingsCommandSwitchesOnlyWithExactWords) {
    EXPECT_TRUE(settle({"ovl", "settings"}).starts_with("check-for-updates : off\nlast-update-check : never\n"));
    EXPECT_FALSE(fs::exists(file_));  // showing writes nothing

    struct Case {
        Args args;
        const char* outcome;  // "on", "off" or the error
    } cases[] = {
        {{"ovl", "settings", "--check-for-updates", "on"}, "on"},
        {{"ovl", "settings", "--check-for-updates", "no"}, "off"},
        {{"ovl", "settings", "--check-for-updates", "yes"}, "on"},
        {{"ovl", "settings", "--check-for-updates", "false"}, "off"},
        {{"ovl", "settings", "--check-for-updates", "off", "--check-for-updates", "true"}, "on"},
        {{"ovl", "settings", "--check-for-updates", "On"}, "error: --check-for-updates expects on or off"},
        {{"ovl", "settings", "--check-for-updates", "off", "--check-for-updates"},
         "error: missing value for --check-for-updates"},
        {{"ovl", "settings", "--check-for-updates", "off", "--verbose"}, "error: unknown argument: --verbose"},
    };
    // The rows run in order on one settings file. The last accepted row leaves checks on, so a
    // refused command that had already applied its leading "off" would be caught by the check for
    // true.
    for (const Case& c : cases) {
        const std::string out = settle(c.args);
        if (std::string(c.outcome).starts_with("error: ")) {
            EXPECT_EQ(out, c.outcome);
            EXPECT_TRUE(update::loadSettings().checkForUpdates) << "a refused command wrote the file";
        } else {
            EXPECT_TRUE(out.starts_with(std::string("check-for-updates : ") + c.outcome + "\n")) << out;
            EXPECT_EQ(update::loadSettings().checkForUpdates, std::string(c.outcome) == "on");
        }
    }
}

class UpdateNoticeTest : public SettingsFolderTest {
protected:
    int checks_ = 0;
    update::UpdateCheckResult answer_ = available(false, "", "", "https://r.invalid/");
    std::string today_ = "2024-05-02";
    std::string lastSeenByCheck_;

    // The functions capture the fixture and read its members when called, so changing today_ or
    // answer_ takes effect even in steps made earlier.
    UpdateNoticeSteps steps() {
        UpdateNoticeSteps s;
        s.today = [this] { return today_; };
        s.check = [this] {
            ++checks_;
            // Reads the file from within the check, the one moment that shows whether the day was
            // stored before the request or after it.
            lastSeenByCheck_ = update::loadSettings().lastUpdateCheck;
            return answer_;
        };
        return s;
    }
    std::string announce(const std::string& word) {
        testing::internal::CaptureStdout();
        announceAvailableUpdate(word, steps());
        return testing::internal::GetCapturedStdout();
    }
};

TEST_F(UpdateNoticeTest, AppearsOnceADayOnlyWhenSwitchedOn) {
    EXPECT_EQ(announce("info"), "");  // no file: checks are off
    EXPECT_EQ(checks_, 0);
    EXPECT_FALSE(fs::exists(file_));

    // The last check is a day older than today_, so this notice is due. The second call on the
    // same day finds 2024-05-02 stored and stays silent.
    update::saveSettings(settingsOf(true, "2024-05-01"));
    EXPECT_EQ(announce("info"),
              "\nUpdate available: 2.2.0\nhttps://r.invalid/\n"
              "Nothing was downloaded. Run `settings --check-for-updates off` to stop checking.\n");
    EXPECT_EQ(checks_, 1);
    EXPECT_EQ(lastSeenByCheck_, "2024-05-02");  // the day was stored before the request
    EXPECT_EQ(announce("verify"), "");          // not twice in a day
    EXPECT_EQ(checks_, 1);

    today_ = "2024-05-03";
    // The empty address drops its line, and the critical flag adds the remark in the heading.
    answer_ = available(true, "", "", "");
    EXPECT_EQ(announce("info"),
              "\nUpdate available (affects archive integrity): 2.2.0\n"
              "Nothing was downloaded. Run `settings --check-for-updates off` to stop checking.\n");
    EXPECT_EQ(checks_, 2);

    for (const char* word : {"check-updates", "settings"}) {
        // The first letter of the word gives 2024-06-0c and 2024-06-0s. They are not real dates
        // but differ from the stored day, so the date alone would allow a check and only the word
        // can hold it back.
        today_ = std::string("2024-06-0") + word[0];
        EXPECT_EQ(announce(word), "") << word;
    }
    EXPECT_EQ(checks_, 2);
    EXPECT_EQ(update::loadSettings().lastUpdateCheck, "2024-05-03");

    // The stored day differs from today_ here too, which leaves the switch as the only reason for
    // silence.
    update::saveSettings(settingsOf(false, "2024-05-01"));
    EXPECT_EQ(announce("info"), "");
    EXPECT_EQ(checks_, 2);
}

TEST_F(UpdateNoticeTest, AFailedOrUnknownCheckPrintsNothingButCountsTheDay) {
    update::saveSettings(settingsOf(true, ""));
    answer_ = update::updateCheckFailure("Could not contact the update service.");
    EXPECT_EQ(announce("info"), "");
    EXPECT_EQ(update::loadSettings().lastUpdateCheck, "2024-05-02");

    // The failed check used up 2024-05-02, so a new day is needed to reach the check a second
    // time.
    today_ = "2024-05-03";
    answer_.status = update::kUpToDate;
    EXPECT_EQ(announce("info"), "");
    EXPECT_EQ(checks_, 2);

    // A check that throws, and a day that cannot be told, are silent too.
    today_ = "2024-05-04";
    UpdateNoticeSteps throwing = steps();
    // The return type is spelled out because a body that only throws would be deduced as void and
    // would not fit the step.
    throwing.check = []() -> update::UpdateCheckResult { throw std::runtime_error("boom"); };
    testing::internal::CaptureStdout();
    EXPECT_NO_THROW(announceAvailableUpdate("info", throwing));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    today_ = "";
    EXPECT_EQ(announce("info"), "");
    // The day of the throwing check was stored although no answer came, and the empty day that
    // followed did not overwrite it.
    EXPECT_EQ(update::loadSettings().lastUpdateCheck, "2024-05-04");
}

// The rule is tested directly: the switch is on, today is known, and it differs from the stored
// day. An empty stored day means no check has been made, so one is due.
TEST(UpdateCheckDue, NeedsTheSwitchADayAndANewDay) {
    EXPECT_TRUE(updateCheckDue(settingsOf(true, ""), "2024-05-01"));
    EXPECT_TRUE(updateCheckDue(settingsOf(true, "2024-04-30"), "2024-05-01"));
    EXPECT_FALSE(updateCheckDue(settingsOf(true, "2024-05-01"), "2024-05-01"));
    EXPECT_FALSE(updateCheckDue(settingsOf(false, ""), "2024-05-01"));
    EXPECT_FALSE(updateCheckDue(settingsOf(true, ""), ""));
    // Only the length is checked, as the value changes daily: a date written like 2024-05-01 has
    // ten characters.
    EXPECT_EQ(todayUtcDate().size(), 10u);
}

}  // namespace
}  // namespace ovl::commands
