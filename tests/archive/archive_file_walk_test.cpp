// The archive file walk over folders nested deeper than any path can reach: whoever may write in
// the archive folder can make them, and the walk names the top folder that holds them in words.
#include "archive/archive_file_walk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/tool_error.h"
#include "platform/folder_boundary.h"
#include "test_support/archive_tree.h"
#include "test_support/error_text.h"
#include "test_support/temp_dir.h"

namespace ovl::archive {
namespace {

namespace fs = std::filesystem;

// A chain of `depth` folders "dd" under `top`, made and removed through descriptors, since no
// path reaches its bottom (nor can std::filesystem::remove_all).
class DeepNest {
public:
    DeepNest(const fs::path& top, int depth) : top_(top) {
        EXPECT_EQ(::mkdir(top.c_str(), 0755), 0);
        int at = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        for (int level = 0; level < depth && at >= 0; ++level) {
            EXPECT_EQ(::mkdirat(at, "dd", 0755), 0);
            const int next = ::openat(at, "dd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ::close(at);
            at = next;
            ++depth_;
        }
        if (at >= 0) ::close(at);
    }
    ~DeepNest() {
        // Lift each folder's only child to the top in its place, then remove the emptied one.
        const int top = ::open(top_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (top < 0) return;
        for (; depth_ > 0; --depth_) {
            const int child = ::openat(top, "dd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (child < 0) break;
            const bool lifted = ::renameat(child, "dd", top, "next") == 0;
            ::close(child);
            ::unlinkat(top, "dd", AT_REMOVEDIR);
            if (!lifted || ::renameat(top, "next", top, "dd") != 0) break;
        }
        ::close(top);
    }
    DeepNest(const DeepNest&) = delete;
    DeepNest& operator=(const DeepNest&) = delete;

private:
    fs::path top_;
    int depth_ = 0;
};

TEST(ArchiveFileWalk, AFolderNestedBeyondAnyPathIsNamedByItsTopFolder) {
    test::TempDir dir;
    const fs::path archive = dir.path() / "archive";
    fs::create_directory(archive);
    test::writeText(archive / "data.bin", "data");
    // 1500 levels of "dd/" are well past the system's 4096-byte path; 20 levels are not.
    const DeepNest deep(archive / "planted", 1500);
    const DeepNest shallow(archive / "nest", 20);
    const std::string expected = "cannot list the folder " + (archive / "planted").string() +
                                 ": folders nested in it make paths longer than the system allows; move it out of "
                                 "the archive folder";
    const struct Case {
        const char* name;
        bool boundary;
    } cases[] = {{"outside a boundary", false}, {"inside the archive's boundary", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<platform::FolderBoundary> boundary;
        if (c.boundary) boundary = std::make_unique<platform::FolderBoundary>(archive);
        EXPECT_EQ(test::errorOf([&] { listArchiveFiles(archive, {}); }), expected);
        EXPECT_EQ(test::errorOf([&] { listArchiveMembers(archive, {}); }), expected);
        EXPECT_EQ(test::errorOf([&] { walkArchiveFiles(archive, [](const fs::path&, const fs::path&) {}); }), expected);
    }
}

}  // namespace
}  // namespace ovl::archive
