// A file counts as written by this command only at the path it was written under, in that
// archive, with the device, node and change time the command left it with; the command's own
// rename carries the note along, its removal drops it.
#include "core/written_files.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "core/atomic_file.h"
#include "core/digest.h"
#include "platform/durable_file.h"
#include "platform/file_read.h"
#include "platform/folder_boundary.h"
#include "test_support/archive_tree.h"
#include "test_support/temp_dir.h"

namespace ovl::core {
namespace {

namespace fs = std::filesystem;

platform::FileStatus statusOf(const fs::path& path) {
    platform::FileStatus status;
    EXPECT_EQ(platform::fileStatus(path, status), 0) << path;
    return status;
}

bool writtenHere(const fs::path& path, const platform::FileStatus& status) {
    return wasWrittenHere(path, status.device, status.node, status.changed);
}

// A file written and noted on its own descriptor, as a writer notes it once it has its name.
void writeAndNote(const fs::path& path) {
    test::writeText(path, path.filename().string());
    platform::FileHandle file;
    ASSERT_EQ(platform::openForReading(path, file), 0);
    noteWrittenFile(path, file.get());
}

TEST(WrittenFiles, AFileCountsOnlyAtItsPathWithItsIdentityAndChangeTime) {
    test::TempDir dir;
    const fs::path r1 = dir.path() / "r1";
    const fs::path r2 = dir.path() / "r2";
    fs::create_directories(r1);
    fs::create_directories(r2);
    writeAndNote(r1 / "ARCHIVE_STATUS.txt");
    const platform::FileStatus written = statusOf(r1 / "ARCHIVE_STATUS.txt");
    EXPECT_TRUE(writtenHere(r1 / "ARCHIVE_STATUS.txt", written));
    // The same path however it is spelt.
    EXPECT_TRUE(writtenHere(dir.path() / "r2" / ".." / "r1" / "ARCHIVE_STATUS.txt", written));

    platform::FileStatus changed = written;
    changed.changed.nanoseconds += 1;
    platform::FileStatus otherNode = written;
    otherNode.node += 1;
    platform::FileStatus otherDevice = written;
    otherDevice.device += 1;
    const struct {
        const char* what;
        fs::path path;
        platform::FileStatus status;
    } refused[] = {
        {"another archive's record, the same name", r2 / "ARCHIVE_STATUS.txt", written},
        {"another archive's record, another name", r2 / "NOTES.txt", written},
        {"another name in the same archive", r1 / "NOTES.txt", written},
        {"a change since (a rename, a write, a new owner)", r1 / "ARCHIVE_STATUS.txt", changed},
        {"a new file that took the node number", r1 / "ARCHIVE_STATUS.txt", otherNode},
        {"another device", r1 / "ARCHIVE_STATUS.txt", otherDevice},
    };
    for (const auto& c : refused) EXPECT_FALSE(writtenHere(c.path, c.status)) << c.what;

    // Another account renames it into the other archive: it counts in neither.
    fs::rename(r1 / "ARCHIVE_STATUS.txt", r2 / "NOTES.txt");
    EXPECT_FALSE(writtenHere(r2 / "NOTES.txt", statusOf(r2 / "NOTES.txt")));
}

TEST(WrittenFiles, TheCommandsRenameCarriesTheNoteAndItsRemovalDropsIt) {
    test::TempDir dir;
    writeAndNote(dir.path() / "part.partial");
    renameReplacing(dir.path() / "part.partial", dir.path() / "part", "promote");
    EXPECT_TRUE(writtenHere(dir.path() / "part", statusOf(dir.path() / "part")));
    EXPECT_FALSE(writtenHere(dir.path() / "part.partial", statusOf(dir.path() / "part")));

    // A file renamed over a noted one takes no note of it.
    test::writeText(dir.path() / "other", "other");
    renameReplacing(dir.path() / "other", dir.path() / "part", "replace");
    EXPECT_FALSE(writtenHere(dir.path() / "part", statusOf(dir.path() / "part")));

    // The atomic writer notes what it puts in place.
    writeStringAtomically(dir.path() / "status", "one", "status");
    const platform::FileStatus first = statusOf(dir.path() / "status");
    EXPECT_TRUE(writtenHere(dir.path() / "status", first));
    writeStringAtomically(dir.path() / "status", "two", "status");
    EXPECT_TRUE(writtenHere(dir.path() / "status", statusOf(dir.path() / "status")));
    EXPECT_FALSE(writtenHere(dir.path() / "status", first));

    forgetWrittenFile(dir.path() / "status");
    EXPECT_FALSE(writtenHere(dir.path() / "status", statusOf(dir.path() / "status")));
}

// The list takes the digest of the bytes the command wrote, known only for the file it wrote there:
// whatever stands at the name by then is not read again.
TEST(WrittenFiles, TheDigestIsOfTheBytesWrittenAndOnlyForTheFileWritten) {
    test::TempDir dir;
    const fs::path status = dir.path() / "ARCHIVE_STATUS.txt";
    const auto digestHere = [](const fs::path& path) {
        const platform::FileStatus found = statusOf(path);
        return writtenDigest(path, found.device, found.node, found.changed);
    };
    writeStringAtomically(status, "state=repairing\n", "status");
    EXPECT_EQ(digestHere(status), sha256Hex("state=repairing\n", 16));
    // The command's own rename carries it along.
    renameReplacing(status, dir.path() / "STATUS.kept", "keep");
    EXPECT_EQ(digestHere(dir.path() / "STATUS.kept"), sha256Hex("state=repairing\n", 16));

    writeStringAtomically(status, "state=repairing\n", "status");
    test::writeText(dir.path() / "theirs", "state=verified\n");
    fs::rename(dir.path() / "theirs", status);  // another account's rename over it
    EXPECT_EQ(digestHere(status), std::nullopt);

    // A file noted without the bytes written has no digest to give.
    writeAndNote(dir.path() / "part");
    EXPECT_TRUE(writtenHere(dir.path() / "part", statusOf(dir.path() / "part")));
    EXPECT_EQ(digestHere(dir.path() / "part"), std::nullopt);
}

}  // namespace
}  // namespace ovl::core
