#include "platform/new_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "test_support/temp_dir.h"

namespace ovl::platform {
namespace {

namespace fs = std::filesystem;

// A folder made for an output is made by one call that takes no name already in use, and what
// is opened afterwards must be that folder: whatever the owner of the outer folder may put in its
// place between the two calls (a link to a folder of root's, a folder of its own, a folder
// holding something) is refused, and the folder a link leads to is left as it was.
TEST(NewFolder, MakesOnlyAFreeNameAndOpensOnlyTheFolderJustMade) {
    test::TempDir dir;
    const fs::path victim = dir.path() / "root-only";
    fs::create_directory(victim);
    std::ofstream(victim / "secret") << "keep\n";
    const fs::path outer = dir.path() / "outer";
    fs::create_directory(outer);
    fs::create_directory(outer / "existing");
    fs::create_symlink(victim, outer / "link");
    fs::create_symlink(dir.path() / "missing", outer / "dangling");
    fs::create_directory(outer / "holding");
    std::ofstream(outer / "holding" / "planted") << "x\n";
    std::ofstream(outer / "file") << "x\n";
    fs::create_directory(outer / "empty");
    const bool root = ::geteuid() == 0;
    if (root) {
        fs::create_directory(outer / "foreign");
        ASSERT_EQ(::chown((outer / "foreign").c_str(), 65534, 65534), 0);
    }
    FileHandle folder;
    ASSERT_EQ(openFolder(outer, folder), 0);

    // The making itself: any name in use fails, and nothing is followed.
    for (const char* taken : {"existing", "link", "dangling", "file"}) {
        FileHandle made;
        EXPECT_EQ(makeNewFolderIn(folder.get(), taken, made), EEXIST) << taken;
        EXPECT_FALSE(made.isOpen()) << taken;
    }
    EXPECT_FALSE(fs::exists(dir.path() / "missing"));

    // The opening: only an empty folder of this user's passes.
    struct Case {
        const char* name;
        int result;
    };
    std::vector<Case> cases = {{"empty", 0},
                               {"link", replacedNewFolder},
                               {"dangling", replacedNewFolder},
                               {"holding", replacedNewFolder},
                               {"file", replacedNewFolder}};
    if (root) cases.push_back({"foreign", replacedNewFolder});
    for (const Case& c : cases) {
        FileHandle opened;
        EXPECT_EQ(openNewFolderIn(folder.get(), c.name, opened), c.result) << c.name;
        EXPECT_EQ(opened.isOpen(), c.result == 0) << c.name;
    }

    // A free name is made and the descriptor is that folder's.
    FileHandle made;
    ASSERT_EQ(makeNewFolderIn(folder.get(), "new", made), 0);
    struct stat byDescriptor {};
    struct stat byPath {};
    ASSERT_EQ(::fstat(made.get(), &byDescriptor), 0);
    ASSERT_EQ(::lstat((outer / "new").c_str(), &byPath), 0);
    EXPECT_EQ(byDescriptor.st_ino, byPath.st_ino);
    EXPECT_TRUE(S_ISDIR(byPath.st_mode));
    std::string secret;
    std::getline(std::ifstream(victim / "secret"), secret);
    EXPECT_EQ(secret, "keep");
    EXPECT_EQ(std::distance(fs::directory_iterator(victim), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace ovl::platform
