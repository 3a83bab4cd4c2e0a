#include "capture/recovery_guide.h"

#include <gtest/gtest.h>

#include <fstream>

#include "test_support/temp_dir.h"

namespace ovl::capture {
namespace {

TEST(FindPackagedRecoveryGuide, FindsTheNearestFolderWithinSixLevels) {
    test::TempDir tmp;
    const auto root = tmp.path();
    const auto deep = root / "a" / "b" / "c" / "d" / "e" / "f";
    std::filesystem::create_directories(deep);

    // Nothing anywhere: the start folder itself.
    EXPECT_EQ(findPackagedRecoveryGuideFrom(deep), deep);

    // Six folders are tried: deep, f's parents up to "a"; root is the seventh and not tried.
    std::ofstream(root / "RECOVERY.md") << "x";
    EXPECT_EQ(findPackagedRecoveryGuideFrom(deep), deep);
    std::ofstream(root / "a" / "RECOVERY.md") << "x";
    EXPECT_EQ(findPackagedRecoveryGuideFrom(deep), root / "a");

    // Any kind of entry counts, and the nearest wins.
    std::filesystem::create_directory(root / "a" / "b" / "c" / "RECOVERY.md");
    EXPECT_EQ(findPackagedRecoveryGuideFrom(deep), root / "a" / "b" / "c");
}

TEST(FindPackagedRecoveryGuide, FindsTheInstalledGuideFolderAfterTheProgramsOwn) {
    test::TempDir tmp;
    const auto prefix = tmp.path() / "prefix";
    const auto bin = prefix / "bin";
    const auto installed = prefix / "share" / "ostrandvale";
    std::filesystem::create_directories(bin);
    std::filesystem::create_directories(installed);
    const std::filesystem::path fromBin = "../share/ostrandvale";

    // Installed beside an empty share folder: nothing yet.
    EXPECT_EQ(findPackagedRecoveryGuideFrom(bin, fromBin), bin);
    // A guide in the prefix itself loses to the installed one, which comes before the ancestors.
    std::ofstream(prefix / "RECOVERY.md") << "x";
    std::ofstream(installed / "RECOVERY.md") << "x";
    EXPECT_EQ(findPackagedRecoveryGuideFrom(bin, fromBin), installed);
    // Without an installed folder the ancestors are searched as before.
    EXPECT_EQ(findPackagedRecoveryGuideFrom(bin), prefix);
    // A guide beside the program (the build tree) wins.
    std::ofstream(bin / "RECOVERY.md") << "x";
    EXPECT_EQ(findPackagedRecoveryGuideFrom(bin, fromBin), bin);
}

TEST(FindPackagedRecoveryGuide, UnknownStartGivesTheCurrentFolder) {
    EXPECT_EQ(findPackagedRecoveryGuideFrom({}), std::filesystem::current_path());
    EXPECT_FALSE(findPackagedRecoveryGuide().empty());
    // Installed copies move as a whole: the guide is found from the program, not at a fixed place.
    EXPECT_TRUE(installedGuideFolderFromProgram().is_relative());
}

}  // namespace
}  // namespace ovl::capture
