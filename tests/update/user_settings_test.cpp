/*
 * Checks the settings file at two levels: the text alone, parsed and written in memory, and then
 * the real file found through the environment. The text tests establish that what is written reads
 * back. The file tests point XDG_CONFIG_HOME at a temporary folder, so a user's own settings stay
 * untouched, and put obstacles at the settings path to see how loading and saving fail. Loading
 * reports trouble in `problem` and falls back to defaults, while saving reports it as an error.
 */
#include "update/user_settings.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string_view>

#include "core/text.h"
#include "test_support/archive_tree.h"
#include "test_support/error_text.h"
#include "test_support/scoped_environment.h"
#include "test_support/temp_dir.h"

namespace ovl::update {
namespace {
namespace fs = std::filesystem;

// Keys and the words for true ignore case; `yes`, `on`, `1` and `true` switch the check on, and
// another word such as `enabled` leaves it off. The line is split at its first equals sign, so
// `a=b` survives as a value. The later of two equal keys wins, and an unknown key is passed over
// silently. A line without an equals sign sets `problem`, but the lines after it are still read.
TEST(ParseSettingsText, ReadsKeysValuesAndComments) {
    struct Case {
        const char* text;
        bool check;
        const char* last;
        bool problem;
    } cases[] = {
        {"", false, "", false},
        {"CHECK-FOR-UPDATES = Yes\n", true, "", false},
        {"check-for-updates = enabled\n", false, "", false},
        {"check-for-updates=on", true, "", false},
        {"check-for-updates = 1\r\nlast-update-check = 2024-05-01 \r\n", true, "2024-05-01", false},
        {"last-update-check =  Some Day\t\n", false, "Some Day", false},
        {"   # check-for-updates = true\n\n  \t\n", false, "", false},
        {"check-for-updates = true\ncheck-for-updates = false\n", false, "", false},
        {"check-for-updates = true\ncheck-for-updates\nlast-update-check = x\n", true, "x", true},
        {"colour = blue\nlast-update-check = a=b\n", false, "a=b", false},
        {"last-update-check =\n", false, "", false},
    };
    for (const Case& c : cases) {
        // Parsing changes an existing object, so each row needs a fresh one to start from the
        // defaults.
        UserSettings settings;
        parseSettingsText(c.text, settings);
        EXPECT_EQ(settings.checkForUpdates, c.check) << c.text;
        EXPECT_EQ(settings.lastUpdateCheck, c.last) << c.text;
        EXPECT_EQ(settings.problem, c.problem ? "Settings file has a line that is not `key = value`." : "") << c.text;
    }
}

TEST(SettingsFileText, IsTheDocumentedFileAndReadsBack) {
    UserSettings settings;
    settings.checkForUpdates = true;
    const std::string text = settingsFileText(settings);
    EXPECT_TRUE(
        text.starts_with("# Ostrandvale settings\n#\n# check-for-updates: when true, Ostrandvale may contact\n"
                         "#   https://ostrandvale.invalid/ once a day to see whether a newer\n"));
    // An empty date still gets its line, blank after the equals sign included, whereas an unset
    // account gets no line at all.
    EXPECT_TRUE(
        text.ends_with("# Delete this file to return to defaults.\n\ncheck-for-updates = true\n"
                       "last-update-check = \n"));
    settings.lastUpdateCheck = "2024-05-01";
    settings.problem = "never written";
    UserSettings back;
    parseSettingsText(settingsFileText(settings), back);
    EXPECT_TRUE(back.checkForUpdates);
    EXPECT_EQ(back.lastUpdateCheck, "2024-05-01");
    EXPECT_EQ(back.problem, "");
    EXPECT_EQ(back.unprivilegedAccount, "");

    // The account a root run without sudo drops to is kept when the file is written again.
    parseSettingsText("Unprivileged-Account =  ovl-reader \n", back);
    // `back` still holds the values of the earlier parse, because keys absent from the new text
    // are left alone. That is why the date 2024-05-01 appears again in the text written next.
    EXPECT_EQ(back.unprivilegedAccount, "ovl-reader");
    const std::string kept = settingsFileText(back);
    EXPECT_TRUE(kept.ends_with("last-update-check = 2024-05-01\nunprivileged-account = ovl-reader\n")) << kept;
    UserSettings again;
    parseSettingsText(kept, again);
    EXPECT_EQ(again.unprivilegedAccount, "ovl-reader");
}

// The order of the members matters: `config_` and `file_` are built from the path of `dir_`, so it
// must come first. Destruction runs backwards, so the environment variable is released before the
// folder is deleted. Each test gets its own fixture and thus an empty folder.
class SettingsFileTest : public ::testing::Test {
protected:
    test::TempDir dir_;
    test::ScopedEnvironment config_{"XDG_CONFIG_HOME", (dir_.path() / "config").string()};
    fs::path file_ = dir_.path() / "config" / "Ostrandvale" / "settings.txt";
};

TEST_F(SettingsFileTest, LivesInTheConfigFolderAndSavesWhole) {
    EXPECT_EQ(settingsPath(), file_);
    const UserSettings none = loadSettings();
    EXPECT_FALSE(none.checkForUpdates);
    EXPECT_EQ(none.problem, "");
    // Loading must not create the file as a side effect.
    EXPECT_FALSE(fs::exists(file_));

    UserSettings settings;
    settings.checkForUpdates = true;
    settings.lastUpdateCheck = "2024-05-01";
    saveSettings(settings);  // makes the folders too
    const UserSettings back = loadSettings();
    EXPECT_TRUE(back.checkForUpdates);
    EXPECT_EQ(back.lastUpdateCheck, "2024-05-01");
    EXPECT_EQ(test::readFileText(file_), settingsFileText(settings));
    // Nothing but the file is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(file_.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(SettingsFileTest, AnUnreadableFileGivesTheDefaultsAndSaysWhere) {
    fs::create_directories(file_);  // a folder of that name opens but does not read
    const UserSettings settings = loadSettings();
    EXPECT_FALSE(settings.checkForUpdates);
    EXPECT_EQ(settings.problem, "Settings file could not be opened: " + file_.string());
    // The parent folder exists here, so the save gets as far as the settings file itself, and the
    // message names that path.
    EXPECT_EQ(test::errorOf([] { saveSettings(UserSettings{}); }), "could not save settings to " + file_.string());
}

TEST_F(SettingsFileTest, AnEndlessFileIsRefused) {
    fs::create_directories(file_.parent_path());
    // /dev/zero never reaches an end, so the load has to limit the bytes it reads; reading to the
    // end would hang the test.
    fs::create_symlink("/dev/zero", file_);
    EXPECT_EQ(loadSettings().problem, "Settings file is too large: " + file_.string());
}

TEST_F(SettingsFileTest, AConfigFolderThatIsAFileGivesDefaultsAndFailsTheSave) {
    std::ofstream(dir_.path() / "config") << "not a folder";
    const UserSettings settings = loadSettings();  // its status cannot be queried: defaults, no problem
    EXPECT_FALSE(settings.checkForUpdates);
    EXPECT_EQ(settings.problem, "");
    // The partial file cannot be made: the message names it, not the settings file.
    const std::string message = test::errorOf([] { saveSettings(UserSettings{}); });
    // The partial file's name is the settings path, a marker, the process id and a number, as in
    // `settings.txt.ostrandvale-tmp.4321.7`. The last number is not known here, so only the text
    // before it is compared exactly.
    const std::string partial =
        "could not write settings to " + file_.string() + ".ostrandvale-tmp." + std::to_string(getpid()) + ".";
    // The prefix is tested first because `substr` throws when the message is shorter than
    // `partial`.
    EXPECT_TRUE(message.starts_with(partial) && core::isDecimalDigits(std::string_view(message).substr(partial.size())))
        << message;
}

TEST(SettingsPath, WithoutAHomeIsAFileInTheWorkingDirectory) {
    test::TempDir dir;
    const test::ScopedEnvironment config("XDG_CONFIG_HOME", std::nullopt);
    const test::ScopedEnvironment home("HOME", std::nullopt);
    const fs::path before = fs::current_path();
    // The fallback path is relative, so without this move the file would land wherever the tests
    // were started. A bare file name also has no parent folder for the save to create.
    fs::current_path(dir.path());
    EXPECT_EQ(settingsPath(), fs::path("ostrandvale-settings.txt"));
    UserSettings settings;
    settings.checkForUpdates = true;
    EXPECT_NO_THROW(saveSettings(settings));
    EXPECT_TRUE(loadSettings().checkForUpdates);
    // The working directory belongs to the whole process, so it goes back before `dir` is deleted
    // and later tests run. The check after it uses the full path for that reason.
    fs::current_path(before);
    EXPECT_TRUE(fs::exists(dir.path() / "ostrandvale-settings.txt"));
}

}  // namespace
}  // namespace ovl::update
