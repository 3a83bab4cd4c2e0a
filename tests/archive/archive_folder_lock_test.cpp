#include "archive/archive_folder_lock.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/process_id.h"
#include "test_support/error_text.h"
#include "test_support/temp_dir.h"

namespace ovl::archive {
namespace {

TEST(ArchiveFolderLock, ASecondWriterIsRefusedNamingTheFolderAndTheHolder) {
    test::TempDir dir;
    const std::string folder = dir.path().string();
    const std::string holder = " (process " + std::to_string(platform::currentProcessId()) + ")";
    std::optional<ArchiveFolderLock> first(std::in_place, dir.path());
    EXPECT_EQ(test::errorOf([&] { ArchiveFolderLock second(dir.path()); }),
              "another command is writing to " + folder + holder + "; run this again when it has finished");
    EXPECT_EQ(test::errorOf([&] { ArchiveFolderLock second(dir.path(), ArchiveFolderLock::Writer::Capture); }),
              "another capture is running in " + folder + holder + "; if it is paused, resume that process instead");
    first.reset();
    EXPECT_EQ(test::errorOf([&] { ArchiveFolderLock again(dir.path()); }), "");
    // A folder that cannot be opened is left to the command's own checks.
    EXPECT_EQ(test::errorOf([&] { ArchiveFolderLock missing(dir.path() / "missing"); }), "");
}

}  // namespace
}  // namespace ovl::archive
