#include "capture/recovery_guide.h"

#include <gtest/gtest.h>

#include <fstream>

#include "test_support/temp_dir.h"

namespace ovl {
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

TEST(FindPackagedRecoveryGuide, UnknownStartGivesTheCurrentFolder) {
    EXPECT_EQ(findPackagedRecoveryGuideFrom({}), std::filesystem::current_path());
    EXPECT_FALSE(findPackagedRecoveryGuide().empty());
}

}  // namespace
}  // namespace ovl
