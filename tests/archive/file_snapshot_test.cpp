/*
 * Checks that a snapshot of one file can put it back as it was, even back to not existing. The
 * snapshot holds the path, whether a file was there and its bytes; restore writes those bytes or
 * removes the file accordingly, and one snapshot can be restored more than once.
 */
#include "archive/file_snapshot.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/tool_error.h"
#include "test_support/archive_tree.h"
#include "test_support/error_text.h"
#include "test_support/temp_dir.h"

namespace ovl::archive {
namespace {

namespace fs = std::filesystem;

TEST(FileSnapshot, PutsBackExactBytesOrRemovesWhatWasNotThere) {
    test::TempDir work;
    const fs::path file = work.path() / "manifest.toml";
    // The length is given because a C string would end at the zero byte: four letters, CR, LF,
    // zero and 0xFF make 8.
    const std::string bytes("line\r\n\0\xFF", 8);
    test::writeText(file, bytes);
    const FileSnapshot kept = snapshotFileBytes(file);
    EXPECT_TRUE(kept.existed);
    EXPECT_EQ(kept.bytes.size(), 8u);
    test::writeText(file, "changed and longer");
    kept.restore();
    EXPECT_EQ(test::readFileText(file), bytes);
    fs::remove(file);
    kept.restore();
    EXPECT_EQ(test::readFileText(file), bytes);

    // An empty file must come back empty, not vanish, so `existed` decides and not the number of
    // bytes.
    test::writeText(file, "");
    const FileSnapshot empty = snapshotFileBytes(file);
    EXPECT_TRUE(empty.existed);
    test::writeText(file, "x");
    empty.restore();
    EXPECT_TRUE(fs::exists(file));
    EXPECT_EQ(fs::file_size(file), 0u);

    const fs::path absent = work.path() / "manifest.toml.p7s";
    const FileSnapshot none = snapshotFileBytes(absent);
    EXPECT_FALSE(none.existed);
    none.restore();  // still absent: nothing to do
    test::writeText(absent, "new signature");
    none.restore();
    EXPECT_FALSE(fs::exists(absent));
}

TEST(FileSnapshot, NamesEveryFault) {
    test::TempDir work;
    const fs::path loop = work.path() / "loop";
    // A link to itself cannot be resolved. Taken for an absent file, it would be something for a
    // later restore to remove.
    fs::create_symlink(loop, loop);
    EXPECT_EQ(test::errorOf([&] { snapshotFileBytes(loop); }),
              "failed to inspect " + loop.string() + ": Too many levels of symbolic links");

    const fs::path folder = work.path() / "folder";
    fs::create_directory(folder);
    EXPECT_EQ(test::errorOf([&] { snapshotFileBytes(folder); }),
              "failed to snapshot exact bytes of " + folder.string());

    // Something that cannot be removed now stands where nothing was: a folder is no transaction
    // file, and only files are removed.
    const fs::path absent = work.path() / "manifest.toml.p7s";
    const FileSnapshot none = snapshotFileBytes(absent);
    // Writing below the absent name makes a folder of it after the snapshot was taken.
    test::writeText(absent / "inside", "x");
    EXPECT_EQ(test::errorOf([&] { none.restore(); }),
              "failed to remove transactional file " + absent.string() + ": Is a directory");

    // Writing back onto a folder fails in the atomic writer's commit, which names the file.
    test::writeText(folder / "inside", "x");
    // Built by hand, since snapshotFileBytes refuses a folder.
    const FileSnapshot file{folder, true, {'a'}};
    // Only the beginning is compared, which leaves the errno number open.
    EXPECT_TRUE(test::errorOf([&] {
                    file.restore();
                }).starts_with("committing folder in " + work.path().string() + ": Is a directory (errno "));
}

}  // namespace
}  // namespace ovl::archive
