#include "platform/durable_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "platform/append_file.h"
#include "platform/errors.h"
#include "platform/folder_boundary.h"
#include "platform/refused_file.h"
#include "test_support/temp_dir.h"

namespace ovl::platform {
namespace {

namespace fs = std::filesystem;

std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Whatever stands under a name in a folder that others may write, only a regular file is opened
// for writing, and never through a link; a pipe does not hold the open.
TEST(OpenInFolder, OpensRegularFilesOnlyAndNeverThroughALink) {
    test::TempDir dir;
    const fs::path outside = dir.path() / "outside.txt";
    std::ofstream(outside) << "keep\n";
    const fs::path folder = dir.path() / "archive";
    fs::create_directories(folder / "folder");
    std::ofstream(folder / "archive.log") << "old\n";
    fs::create_symlink(outside, folder / "link");
    fs::create_symlink(dir.path() / "missing.txt", folder / "dangling");
    ASSERT_EQ(mkfifo((folder / "pipe").c_str(), 0644), 0);

    FileHandle handle;
    ASSERT_EQ(openFolder(folder, handle), 0);
    struct Case {
        const char* name;
        int flags;
        int error;
    } cases[] = {
        {"archive.log", O_WRONLY | O_APPEND, 0},
        {"new.log", O_WRONLY | O_CREAT | O_EXCL, 0},
        {"link", O_WRONLY | O_APPEND | O_CREAT, ELOOP},
        {"dangling", O_WRONLY | O_CREAT, ELOOP},
        {"link", O_WRONLY | O_CREAT | O_EXCL, EEXIST},
        {"folder", O_RDONLY, EISDIR},
        {"pipe", O_WRONLY | O_APPEND | O_CREAT, notRegularFile},
        {"pipe", O_RDONLY, notRegularFile},
    };
    for (const auto& c : cases) {
        FileHandle file;
        EXPECT_EQ(openInFolder(handle.get(), c.name, c.flags, file), c.error) << c.name;
        EXPECT_EQ(file.isOpen(), c.error == 0) << c.name;
        if (file.isOpen()) {
            EXPECT_EQ(::write(file.get(), "x\n", 2), 2) << c.name;
        }
    }
    EXPECT_EQ(readAll(outside), "keep\n");
    EXPECT_FALSE(fs::exists(dir.path() / "missing.txt"));
    EXPECT_EQ(readAll(folder / "archive.log"), "old\nx\n");
    EXPECT_EQ(readAll(folder / "new.log"), "x\n");
}

// A file with a second name is never written in place, inside an archive folder or outside one
// (a history file): appended to, rewritten or cut, it would change under its other name too,
// which may stand anywhere. It is refused by name before anything is written or cut.
TEST(OpenInFolder, AFileWithASecondNameIsNeverWrittenInPlace) {
    test::TempDir dir;
    const fs::path folder = dir.path() / "archive";
    fs::create_directories(folder);
    const fs::path elsewhere = dir.path() / "root-script.sh";
    std::ofstream(elsewhere) << "#!/bin/sh\n";
    fs::create_hard_link(elsewhere, folder / "archive.log");

    using Open = std::function<int(const fs::path&)>;
    struct Case {
        const char* what;
        Open open;
    } cases[] = {
        {"append",
         [](const fs::path& p) {
             FileHandle file;
             bool created = false;
             return openForAppend(p, file, created);
         }},
        {"append through the log's holder",
         [](const fs::path& p) {
             AppendFile file;
             return file.open(p);
         }},
        {"rewrite, cutting it",
         [](const fs::path& p) {
             FileHandle file;
             return openFileForWriting(p, O_WRONLY | O_CREAT | O_TRUNC, file);
         }},
        {"write at offsets",
         [](const fs::path& p) {
             FileHandle file;
             return openExistingForWriting(p, file);
         }},
    };
    for (const bool inside : {true, false}) {
        std::optional<FolderBoundary> boundary;
        if (inside) boundary.emplace(folder);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (inside ? ", inside a boundary" : ", outside"));
            try {
                const int error = c.open(folder / "archive.log");
                ADD_FAILURE() << "returned " << error << " instead of refusing";
            } catch (const RefusedFileError& refused) {
                EXPECT_EQ(refused.refusal(), Refusal::linkedFileInPlace);
                EXPECT_STREQ(refused.what(), ("refusing to write in place to a file with more than one link: " +
                                              (folder / "archive.log").string())
                                                 .c_str());
            }
        }
    }
    EXPECT_EQ(readAll(elsewhere), "#!/bin/sh\n");
    // With one name again, it is written as ever.
    fs::remove(elsewhere);
    FileHandle file;
    bool created = true;
    ASSERT_EQ(openForAppend(folder / "archive.log", file, created), 0);
    EXPECT_FALSE(created);
}

}  // namespace
}  // namespace ovl::platform
