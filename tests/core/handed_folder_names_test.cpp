#include "core/handed_folder_names.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

namespace ovl::core {
namespace {

// The entries a parent sends for two folders: one variable, each name hex-encoded.
TEST(HandedFolderNames, AParentSendsEveryFolderInOneVariable) {
    std::vector<std::string> environment = {"OTHER=1"};
    addHandedFolderName(environment, 6, "arch;1:");
    addHandedFolderName(environment, 60, "\xff");
    EXPECT_EQ(environment, (std::vector<std::string>{"OTHER=1", "OSTRANDVALE_HANDED_FOLDERS=6:617263683b313a;60:ff"}));
}

// In a child (here a forked copy, so that the names stay out of the other tests): the names
// replace the descriptors' paths where they stand whole, and leave the environment.
int showsTheNamesItWasHanded() {
    std::vector<std::string> environment;
    addHandedFolderName(environment, 6, "my archive");
    addHandedFolderName(environment, 60, "dir-\xfd");
    addHandedFolderName(environment, 7, "");  // a name with no bytes is still a name
    ::setenv("OSTRANDVALE_HANDED_FOLDERS", environment[0].substr(environment[0].find('=') + 1).c_str(), 1);
    adoptHandedFolderNames();
    if (std::getenv("OSTRANDVALE_HANDED_FOLDERS") != nullptr) return 1;
    const struct {
        std::string text;
        std::string shown;
    } cases[] = {
        {"failed to open for hashing: /proc/self/fd/6/image.img.zst.part0001",
         "failed to open for hashing: my archive/image.img.zst.part0001"},
        {"a capture is in progress in /proc/self/fd/6; run this again",
         "a capture is in progress in my archive; run "
         "this again"},
        {"/proc/self/fd/60 and /proc/self/fd/6", "dir-\xfd and my archive"},
        {"/proc/self/fd/61 and /proc/self/fd/600 stay", "/proc/self/fd/61 and /proc/self/fd/600 stay"},
        {"/proc/self/fd/7/x", "/x"},
        {"no path", "no path"},
    };
    int failures = 0;
    for (const auto& c : cases) {
        const std::string shown = showHandedFolderNames(c.text);
        if (shown != c.shown) {
            std::cerr << "\"" << c.text << "\" shown as \"" << shown << "\"\n";
            ++failures;
        }
    }
    return failures == 0 ? 0 : 2;
}

TEST(HandedFolderNamesDeathTest, AChildShowsTheNamesItWasHanded) {
    EXPECT_EXIT(std::exit(showsTheNamesItWasHanded()), ::testing::ExitedWithCode(0), "");
}

// A value not made by this program is ignored entry by entry; without one, text stays as it is.
int ignoresWhatItCannotRead() {
    ::setenv("OSTRANDVALE_HANDED_FOLDERS", "x:61;6:6;5;:61;9:7a", 1);
    adoptHandedFolderNames();
    if (showHandedFolderNames("/proc/self/fd/6 /proc/self/fd/9") != "/proc/self/fd/6 z") return 1;
    return 0;
}

TEST(HandedFolderNamesDeathTest, AValueItCannotReadIsIgnoredEntryByEntry) {
    EXPECT_EQ(showHandedFolderNames("/proc/self/fd/6"), "/proc/self/fd/6");
    EXPECT_EXIT(std::exit(ignoresWhatItCannotRead()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace ovl::core
