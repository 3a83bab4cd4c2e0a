#include "platform/durable_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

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

}  // namespace
}  // namespace ovl::platform
