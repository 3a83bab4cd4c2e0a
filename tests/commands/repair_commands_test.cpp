// The repair and repair-set command lines, and repair-set's notification raised only when a
// copy could not be repaired.
#include <gtest/gtest.h>

#include "commands/repair.h"
#include "commands/repair_set.h"
#include "core/paths.h"
#include "integrity/notification.h"
#include "test_support/error_text.h"
#include "test_support/temp_dir.h"
#include "test_support/test_archive.h"

namespace ovl::commands {
namespace {

namespace fs = std::filesystem;
using test::errorOf;

TEST(RepairCommands, CommandLineFaults) {
    test::TempDir temp;
    const std::string dir = core::pathToUtf8(temp.path());
    struct Case {
        Args args;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"ovl", "repair"}, "repair requires an archive directory"},
        {{"ovl", "repair", dir, "--replica"}, "missing value for --replica"},
        {{"ovl", "repair", dir, "--Skip-Verify"}, "unknown argument: --Skip-Verify"},
        {{"ovl", "repair", dir}, "not an archive directory (no manifest.toml): " + dir},
        {{"ovl", "repair-set"}, "repair-set requires at least one --root"},
        {{"ovl", "repair-set", "--root", dir, "--history"}, "missing value for --history"},
        {{"ovl", "repair-set", "--root", dir, "--notify=1"}, "unknown argument: --notify=1"},
        {{"ovl", "repair-set", "--root", dir}, "no readable archives found under the given roots"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(errorOf([&] { c.args[1] == "repair" ? cmdRepair(c.args) : cmdRepairSet(c.args); }), c.message);
    }
}

TEST(RepairCommands, NotificationOnlyWhenACopyFailed) {
    std::vector<std::string> shown;
    integrity::setToastHandler([&shown](std::string_view title, std::string_view body) {
        shown.push_back(std::string(title) + ": " + std::string(body));
        return true;
    });
    test::TempDir temp;
    test::TestArchiveOptions options;
    options.rawSize = 1024 * 1024 + 99;
    const test::TestArchive a = test::buildTestArchive(temp.path() / "a", options);
    fs::copy(a.dir, temp.path() / "b", fs::copy_options::recursive);
    const Args args = {"ovl",           "repair-set", "--root",    core::pathToUtf8(temp.path()),
                       "--skip-verify", "--notify",   "--history", ""};
    EXPECT_EQ(cmdRepairSet(args), 0);
    EXPECT_TRUE(shown.empty());

    // A chunk missing from both copies, and no PAR2 set to rebuild it from.
    for (const char* copy : {"a", "b"}) {
        fs::remove(temp.path() / copy / a.manifest.chunks[0].filename);
        fs::remove(temp.path() / copy / (a.manifest.chunks[0].filename + ".par2"));
    }
    EXPECT_EQ(cmdRepairSet(args), 2);
    EXPECT_EQ(shown, (std::vector<std::string>{"Ostrandvale: The scheduled repair could not repair 2 copies. Nothing "
                                               "was deleted. Open Ostrandvale to see which, and why."}));
    integrity::setToastHandler(nullptr);
    EXPECT_FALSE(integrity::showToast("Ostrandvale", "x"));
}

TEST(RepairCommands, RepairToastTexts) {
    EXPECT_EQ(integrity::scheduledRepairToastText(0, 3), "");
    EXPECT_EQ(
        integrity::scheduledRepairToastText(1, 0),
        "The scheduled repair could not repair 1 copy. Nothing was deleted. Open Ostrandvale to see which, and why.");
    EXPECT_EQ(integrity::scheduledRepairToastText(2, 1),
              "The scheduled repair could not repair 2 copies. The other 1 copy was checked and repaired. Nothing was "
              "deleted. Open Ostrandvale to see which, and why.");
}

}  // namespace
}  // namespace ovl::commands
