// The words for what stands at a name, taken from the status of real entries of each kind.
#include "platform/entry_kind.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "test_support/temp_dir.h"

namespace ovl::platform {
namespace {

namespace fs = std::filesystem;

TEST(EntryKind, NamesEachKindOfEntry) {
    test::TempDir dir;
    const fs::path file = dir.path() / "file";
    std::ofstream(file) << "x";
    fs::create_directory(dir.path() / "folder");
    fs::create_symlink(file, dir.path() / "link");
    ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = (dir.path() / "socket").string();
    ASSERT_LT(socketPath.size(), sizeof(address.sun_path));
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    ::close(listener);
    // A status query's kinds name no FIFO, socket or character device apart.
    const std::string special = "an entry that is no file, folder or link";
    const struct {
        fs::path path;
        const char* text;
        std::string statusText;  // from what fileStatus found
    } cases[] = {{file, "a regular file", "a regular file"},
                 {dir.path() / "folder", "a folder", "a folder"},
                 {dir.path() / "link", "a symbolic link", "a symbolic link"},
                 {dir.path() / "fifo", "a FIFO", special},
                 {socketPath, "a socket", special},
                 {"/dev/null", "a character device", special}};
    for (const auto& c : cases) {
        struct stat info {};
        ASSERT_EQ(::lstat(c.path.c_str(), &info), 0) << c.path;
        EXPECT_EQ(entryKindText(info.st_mode), c.text) << c.path;
        FileStatus status;
        ASSERT_EQ(fileStatus(c.path, status), 0) << c.path;
        EXPECT_EQ(entryKindText(status), c.statusText) << c.path;
    }
    EXPECT_EQ(entryKindText(S_IFBLK | 0660), "a block device");
    EXPECT_EQ(entryKindText(0), "an entry of an unknown type");
    FileStatus device;
    device.kind = FileStatus::Kind::other;
    device.blockDevice = true;
    EXPECT_EQ(entryKindText(device), "a block device");
}

}  // namespace
}  // namespace ovl::platform
