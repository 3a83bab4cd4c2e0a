#include "platform/folder_boundary.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <functional>
#include <string>

#include "base/tool_error.h"
#include "platform/durable_file.h"
#include "platform/errors.h"
#include "platform/file_read.h"
#include "test_support/file_contents.h"
#include "test_support/temp_dir.h"

namespace ovl::platform {
namespace {

namespace fs = std::filesystem;

// An archive folder whose owner planted links to a folder and a file outside it, next to an
// ordinary subfolder; `outside` holds what the links reach.
struct PlantedArchive {
    test::TempDir dir;
    fs::path archive = dir.path() / "archive";
    fs::path outside = dir.path() / "outside";
    PlantedArchive() {
        fs::create_directories(archive / "recovery");
        fs::create_directories(outside / "recovery");
        std::ofstream(outside / "secret.conf") << "root only\n";
        std::ofstream(outside / "recovery" / "chunk.par2") << "another archive's set\n";
        std::ofstream(archive / "manifest.toml") << "kept\n";
        std::ofstream(archive / "recovery" / "chunk.par2") << "own set\n";
        fs::create_symlink(outside, archive / "v");
        fs::create_symlink(outside / "secret.conf", archive / "secret.conf");
    }
};

// Every operation on a path through a planted link is refused with the link refusal and
// leaves what the link reaches as it was; the same operations on real members work.
TEST(FolderBoundary, RefusesEveryOperationThroughALinkAndTouchesNothing) {
    PlantedArchive planted;
    const FolderBoundary boundary(planted.archive);
    ASSERT_EQ(boundary.error(), 0);
    const fs::path a = planted.archive;
    struct Case {
        const char* what;
        fs::path path;
        std::function<int(const fs::path&)> run;
    } cases[] = {
        {"read through a folder link", a / "v" / "secret.conf",
         [](const fs::path& p) {
             FileHandle f;
             return openForReading(p, f);
         }},
        {"read a file link", a / "secret.conf",
         [](const fs::path& p) {
             FileHandle f;
             return openForReading(p, f);
         }},
        {"write through a folder link", a / "v" / "secret.conf",
         [](const fs::path& p) {
             FileHandle f;
             return openFileForWriting(p, O_WRONLY | O_TRUNC, f);
         }},
        {"write a file link", a / "secret.conf",
         [](const fs::path& p) {
             FileHandle f;
             return openFileForWriting(p, O_WRONLY | O_TRUNC, f);
         }},
        {"create through a folder link", a / "v" / "new.conf",
         [](const fs::path& p) {
             FileHandle f;
             return createExclusive(p, f);
         }},
        {"append through a folder link", a / "v" / "secret.conf",
         [](const fs::path& p) {
             FileHandle f;
             bool c = false;
             return openForAppend(p, f, c);
         }},
        {"remove through a folder link", a / "v" / "secret.conf", [](const fs::path& p) { return removeFile(p); }},
        {"rename through a folder link", a / "v" / "secret.conf",
         [&](const fs::path& p) { return renameFile(a / "manifest.toml", p); }},
        {"rename out through a folder link", a / "v" / "secret.conf",
         [&](const fs::path& p) { return renameFile(p, a / "taken.conf"); }},
        {"make a folder through a link", a / "v" / "made",
         [](const fs::path& p) {
             bool e = false;
             return makeFolder(p, e);
         }},
        {"remove a folder through a link", a / "v" / "recovery", [](const fs::path& p) { return removeFolder(p); }},
        {"remove a folder link as a folder", a / "v", [](const fs::path& p) { return removeFolder(p); }},
        {"list a folder link", a / "v",
         [](const fs::path& p) {
             std::vector<std::string> n;
             return listFolder(p, n);
         }},
        {"list through a folder link", a / "v" / "recovery",
         [](const fs::path& p) {
             std::vector<std::string> n;
             return listFolder(p, n);
         }},
        {"status through a folder link", a / "v" / "secret.conf",
         [](const fs::path& p) {
             FileStatus s;
             return fileStatus(p, s);
         }},
        {"open a folder link", a / "v",
         [](const fs::path& p) {
             FileHandle f;
             return openFolder(p, f);
         }},
        {"flush a folder link", a / "v", [](const fs::path& p) { return syncFolder(p); }},
        {"read below a folder link", a / "v",
         [](const fs::path& p) {
             FileHandle f;
             return openBelowFolder(p, "secret.conf", f);
         }},
        {"read a link below the folder", a,
         [](const fs::path& p) {
             FileHandle f;
             return openBelowFolder(p, "v/secret.conf", f);
         }},
    };
    for (const Case& c : cases) {
        const int error = c.run(c.path);
        EXPECT_EQ(error, throughLink) << c.what;
        EXPECT_EQ(formatSystemError(error).rfind("archive member path passes through a symbolic link: ", 0), 0u)
            << c.what << ": " << formatSystemError(error);
    }
    EXPECT_EQ(test::readFileText(planted.outside / "secret.conf"), "root only\n");
    EXPECT_EQ(test::readFileText(planted.outside / "recovery" / "chunk.par2"), "another archive's set\n");
    EXPECT_FALSE(fs::exists(planted.outside / "new.conf"));
    EXPECT_FALSE(fs::exists(planted.outside / "made"));
    EXPECT_TRUE(fs::is_directory(planted.outside / "recovery"));
    EXPECT_EQ(test::readFileText(a / "manifest.toml"), "kept\n");
}

TEST(FolderBoundary, TheRefusalNamesThePathAndThrowsWithoutTheOperation) {
    PlantedArchive planted;
    const FolderBoundary boundary(planted.archive);
    const fs::path through = planted.archive / "v" / "secret.conf";
    FileHandle file;
    const int error = openForReading(through, file);
    ASSERT_EQ(error, throughLink);
    EXPECT_EQ(formatSystemError(error), "archive member path passes through a symbolic link: " + through.string());
    try {
        throwSystemError(error, "opening the chunk");
        FAIL() << "no throw";
    } catch (const ToolError& thrown) {
        EXPECT_STREQ(thrown.what(),
                     ("archive member path passes through a symbolic link: " + through.string()).c_str());
    }
}

TEST(FolderBoundary, RealMembersWorkAndTheFolderMayBeReachedThroughALink) {
    PlantedArchive planted;
    const fs::path typed = planted.dir.path() / "typed";
    fs::create_symlink(planted.archive, typed);  // the link in the path the user typed
    const FolderBoundary boundary(typed);
    ASSERT_EQ(boundary.error(), 0);
    FileHandle file;
    ASSERT_EQ(createExclusive(typed / "recovery" / "chunk.vol0+1.par2", file), 0);
    ASSERT_EQ(::write(file.get(), "new\n", 4), 4);
    file.close();
    EXPECT_EQ(renameFile(typed / "recovery" / "chunk.vol0+1.par2", typed / "recovery" / "chunk.vol1+1.par2"), 0);
    FileStatus status;
    ASSERT_EQ(fileStatus(typed / "recovery" / "chunk.vol1+1.par2", status), 0);
    EXPECT_EQ(status.kind, FileStatus::Kind::regular);
    EXPECT_EQ(status.size, 4u);
    ASSERT_EQ(fileStatus(typed / "v", status), 0);
    EXPECT_EQ(status.kind, FileStatus::Kind::link);
    ASSERT_EQ(fileStatus(typed / "missing", status), 0);
    EXPECT_EQ(status.kind, FileStatus::Kind::missing);
    std::vector<std::string> names;
    ASSERT_EQ(listFolder(typed / "recovery", names), 0);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"chunk.par2", "chunk.vol1+1.par2"}));
    ASSERT_EQ(openForReading(typed / "." / "recovery" / ".." / "manifest.toml", file), 0);
    // Named by its real path, the folder is the same boundary.
    EXPECT_EQ(openForReading(fs::canonical(typed) / "v" / "secret.conf", file), throughLink);
    bool existed = true;
    EXPECT_EQ(makeFolder(typed / "specs", existed), 0);
    EXPECT_FALSE(existed);
    EXPECT_EQ(removeFile(typed / "recovery" / "chunk.vol1+1.par2"), 0);
    EXPECT_TRUE(fs::is_directory(planted.archive / "specs"));
    EXPECT_EQ(removeFolder(typed / "recovery"), ENOTEMPTY);
    EXPECT_EQ(removeFolder(typed / "specs"), 0);
    EXPECT_EQ(removeFolder(typed / "specs"), ENOENT);
    // The link itself may be removed: that reaches nothing outside.
    EXPECT_EQ(removeFile(typed / "secret.conf"), 0);
    EXPECT_EQ(test::readFileText(planted.outside / "secret.conf"), "root only\n");
}

// Outside every boundary, and once the boundary is gone, the functions behave as before.
TEST(FolderBoundary, PathsOutsideABoundaryAreNotChanged) {
    PlantedArchive planted;
    FileHandle file;
    {
        const FolderBoundary boundary(planted.archive);
        EXPECT_TRUE(isInsideBoundary(planted.archive / "recovery"));
        EXPECT_TRUE(isInsideBoundary(planted.archive));
        EXPECT_FALSE(isInsideBoundary(planted.dir.path() / "archive-2"));
        EXPECT_EQ(openForReading(planted.outside / "secret.conf", file), 0);
    }
    EXPECT_FALSE(isInsideBoundary(planted.archive / "recovery"));
    EXPECT_EQ(openForReading(planted.archive / "v" / "secret.conf", file), 0);
}

TEST(FolderBoundary, AFolderThatCannotBeOpenedSetsNoBoundary) {
    test::TempDir dir;
    const FolderBoundary boundary(dir.path() / "missing");
    EXPECT_EQ(boundary.error(), ENOENT);
    EXPECT_FALSE(isInsideBoundary(dir.path() / "missing" / "x"));
}

}  // namespace
}  // namespace ovl::platform
