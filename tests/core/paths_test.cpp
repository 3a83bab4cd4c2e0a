#include "core/paths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "test_support/temp_dir.h"

namespace ovl::core {
namespace {

TEST(PortablePathText, TurnsEveryBackslashIntoSlash) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"C:\\a\\b/c", "C:/a/b/c"},
        {"\\\\server\\share\\x", "//server/share/x"},
        {"a/b/../c", "a/b/../c"},  // no normalisation
        {"Mixed\\CASE", "Mixed/CASE"},
    };
    for (const auto& c : cases) EXPECT_EQ(portablePathText(c.in), c.out);
}

TEST(PathToUtf8, KeepsNativeText) {
    EXPECT_EQ(pathToUtf8("/tmp/a\\b"), "/tmp/a\\b");
    EXPECT_EQ(pathFromUtf8("x/y").native(), "x/y");
}

TEST(PathExists, ReportsMissingAndFailedQueriesApart) {
    test::TempDir dir;
    const auto file = dir.path() / "f";
    std::ofstream(file) << "x";
    std::error_code error;
    EXPECT_TRUE(pathExists(file, error));
    EXPECT_FALSE(error);
    EXPECT_FALSE(pathExists(dir.path() / "missing", error));
    EXPECT_FALSE(error);
    // A path through a regular file cannot be queried: false, and never a throw.
    EXPECT_FALSE(pathExists(file / "below"));
}

TEST(AbsolutePathOrGiven, AnchorsARelativePathAtTheWorkingFolderAndKeepsAnAbsoluteOne) {
    EXPECT_EQ(absolutePathOrGiven("disk.map"), std::filesystem::current_path() / "disk.map");
    EXPECT_EQ(absolutePathOrGiven("/srv/disk.img"), std::filesystem::path("/srv/disk.img"));
    EXPECT_EQ(absolutePathOrGiven(""), std::filesystem::path(""));  // nothing to anchor
}

TEST(ExecutableDirectory, IsTheTestProgramsFolder) {
    const auto dir = executableDirectory();
    ASSERT_FALSE(dir.empty());
    EXPECT_TRUE(std::filesystem::exists(dir / "ovl_tests"));
}

TEST(RoamingAppDataDirectory, FollowsXdgConfigHome) {
    const char* old = std::getenv("XDG_CONFIG_HOME");
    const std::string saved = old ? old : "";
    setenv("XDG_CONFIG_HOME", "/cfg/home", 1);
    EXPECT_EQ(roamingAppDataDirectory(), std::filesystem::path("/cfg/home/Ostrandvale"));
    if (old)
        setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
    else
        unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace ovl::core
