/*
 * Runs the write probe against real temporary folders and compares the errno values and byte
 * counts it reports, then looks at what is left on disk. A probe that succeeds removes its own
 * file, and one that finds the name taken must touch nothing.
 */
#include "platform/write_probe.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "test_support/file_contents.h"
#include "test_support/temp_dir.h"

namespace ovl::platform {
namespace {

namespace fs = std::filesystem;

TEST(WriteProbeFile, WritesFlushesAndLeavesNothingBehind) {
    test::TempDir dir;
    // The explicit length 12 takes in the trailing NUL after eleven letters, so a probe that
    // stopped at the NUL would report 11.
    const auto outcome = writeProbeFile(dir.path() / "probe.tmp", std::string_view("ostrandvale\0", 12));
    EXPECT_EQ(outcome.createError, 0);
    EXPECT_EQ(outcome.writeError, 0);
    EXPECT_EQ(outcome.written, 12u);
    EXPECT_EQ(outcome.flushError, 0);
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(WriteProbeFile, NeverFollowsOrRemovesWhatIsAlreadyThere) {
    test::TempDir dir;
    const auto target = dir.path() / "target";
    std::ofstream(target) << "keep";
    fs::create_symlink(target, dir.path() / "link.tmp");
    // If the create followed this link it would bring "missing" into being, which is checked for
    // below.
    fs::create_symlink(dir.path() / "missing", dir.path() / "dangling.tmp");
    std::ofstream(dir.path() / "file.tmp") << "mine";

    for (const char* name : {"link.tmp", "dangling.tmp", "file.tmp"}) {
        const auto outcome = writeProbeFile(dir.path() / name, "x");
        EXPECT_EQ(outcome.createError, EEXIST) << name;
        EXPECT_EQ(outcome.written, 0u) << name;
    }
    EXPECT_EQ(test::readFileText(target), "keep");
    EXPECT_TRUE(fs::is_symlink(dir.path() / "link.tmp"));
    EXPECT_TRUE(fs::is_symlink(dir.path() / "dangling.tmp"));
    EXPECT_FALSE(fs::exists(dir.path() / "missing"));
    EXPECT_EQ(test::readFileText(dir.path() / "file.tmp"), "mine");
}

TEST(WriteProbeFile, ReportsAFolderItCannotCreateIn) {
    const auto outcome = writeProbeFile("/nonexistent-folder/probe.tmp", "x");
    EXPECT_EQ(outcome.createError, ENOENT);
}

}  // namespace
}  // namespace ovl::platform
