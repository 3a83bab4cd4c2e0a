#include "core/paths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "test_support/error_text.h"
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

// A child starts in the root folder: a relative name the caller was given is anchored at the
// caller's working folder first, and one that cannot be anchored is refused, never passed on.
TEST(AbsolutePathForChild, AnchorsARelativePathOrRefusesItWhenTheWorkingFolderIsGone) {
    EXPECT_EQ(absolutePathForChild("archive"), std::filesystem::current_path() / "archive");
    EXPECT_EQ(absolutePathForChild("/srv/archive"), std::filesystem::path("/srv/archive"));
    EXPECT_EQ(absolutePathForChild(""), std::filesystem::path(""));

    const std::filesystem::path kept = std::filesystem::current_path();
    std::string error;
    {
        test::TempDir dir;
        const std::filesystem::path gone = dir.path() / "gone";
        std::filesystem::create_directory(gone);
        std::filesystem::current_path(gone);
        std::filesystem::remove(gone);
        error = test::errorOf([] { absolutePathForChild("archive"); });
        std::filesystem::current_path(kept);
    }
    EXPECT_EQ(error, "cannot name archive from the working folder (No such file or directory)");
}

// A record's absolute, tidied name; a ".." after a typed name stays, since the kernel resolves it
// after a link, while one into the working folder's own path goes.
TEST(AbsolutePathOrGiven, GivesATidiedAbsoluteNameOrThePathAsGivenWhenTheWorkingFolderIsGone) {
    test::TempDir dir;
    const std::filesystem::path place = std::filesystem::canonical(dir.path());
    std::filesystem::create_directories(place / "work" / "real" / "sub");
    std::filesystem::create_directories(place / "work" / "real" / "beside");
    std::filesystem::create_directory_symlink(place / "work" / "real" / "sub", place / "work" / "link");
    const std::filesystem::path kept = std::filesystem::current_path();
    std::filesystem::current_path(place / "work");
    const std::filesystem::path work = place / "work";
    struct Case {
        const char* given;
        std::filesystem::path absolute;
    } cases[] = {
        {"disk.map", work / "disk.map"},
        {"./dir//disk.map", work / "dir" / "disk.map"},
        {"dir/", work / "dir"},
        {".", work},
        {"../work/disk.img", work / "disk.img"},
        {"../../", place.parent_path()},
        {"link/../beside", work / "link" / ".." / "beside"},
        {"dir/../..", work / "dir" / ".." / ".."},
        {"/srv//disk.img", "/srv/disk.img"},
        {"/srv/../disk.img", "/srv/../disk.img"},
        {"/../srv", "/srv"},
        {"", ""},  // nothing to anchor
    };
    for (const Case& c : cases) EXPECT_EQ(absolutePathOrGiven(c.given), c.absolute) << c.given;
    // The ".." after the link leads where the kernel takes it, beside the link's target.
    EXPECT_TRUE(std::filesystem::is_directory(absolutePathOrGiven("link/../beside")));

    const std::filesystem::path gone = place / "gone";
    std::filesystem::create_directory(gone);
    std::filesystem::current_path(gone);
    std::filesystem::remove(gone);
    const std::filesystem::path given = absolutePathOrGiven("./disk.map");
    std::filesystem::current_path(kept);
    EXPECT_EQ(given, std::filesystem::path("./disk.map"));
}

// Every way of typing one folder gives its one form; a relative folder stays relative, for the
// kernel to resolve from the working folder at each use.
TEST(FolderPathFromUtf8, TidiesAFolderAndKeepsARelativeOneRelative) {
    struct Case {
        const char* typed;
        const char* folder;
    } cases[] = {
        {"dir", "dir"},
        {"dir/", "dir"},
        {"dir//", "dir"},
        {"./dir/.", "dir"},
        {".", "."},
        {"./", "."},
        {".//.", "."},
        {"../work/dir/", "../work/dir"},
        {"link/../beside", "link/../beside"},
        {"/srv//archive/./", "/srv/archive"},
        {"/srv/../archive", "/srv/../archive"},
        {"/../srv", "/srv"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(folderPathFromUtf8(c.typed), std::filesystem::path(c.folder)) << c.typed;
}

TEST(FolderPathFromUtf8, KeepsARelativeFolderRelativeWhenTheWorkingFolderIsGone) {
    const std::filesystem::path kept = std::filesystem::current_path();
    test::TempDir dir;
    const std::filesystem::path gone = dir.path() / "gone";
    std::filesystem::create_directory(gone);
    std::filesystem::current_path(gone);
    std::filesystem::remove(gone);
    const std::filesystem::path folder = folderPathFromUtf8("./dir//");
    const std::filesystem::path absolute = folderPathFromUtf8("/srv/archive/");
    std::filesystem::current_path(kept);
    EXPECT_EQ(folder, std::filesystem::path("dir"));
    EXPECT_EQ(absolute, std::filesystem::path("/srv/archive"));
}

TEST(TidyPath, DropsDotsAndSurplusSeparatorsAndKeepsParentSteps) {
    struct Case {
        const char* path;
        const char* tidy;
    } cases[] = {
        {"a/b/", "a/b"}, {"a//b/./", "a/b"}, {"./a", "a"},         {".", "."},       {"./", "."},
        {"/", "/"},      {"//a/", "/a"},     {"a/../b", "a/../b"}, {"../a", "../a"}, {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(tidyPath(c.path), std::filesystem::path(c.tidy)) << c.path;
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
